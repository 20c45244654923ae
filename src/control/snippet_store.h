// The snippet library, kept in the history file beside the commands, so that the command line
// and the web console share it. Each call is one transaction of its own; several processes may
// use the file at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/snippet.h"

struct sqlite3;

namespace control {

class SnippetStore {
 public:
  enum class Access {
    kWrite,  // the history file is made and its schema brought up to date when needed
    kRead,   // the file must exist; an older file without snippets reads as an empty library
  };
  static base::Result<std::unique_ptr<SnippetStore>> open(const std::string& historyPath,
                                                          Access access = Access::kWrite);
  ~SnippetStore();
  SnippetStore(const SnippetStore&) = delete;
  SnippetStore& operator=(const SnippetStore&) = delete;

  // Every snippet, by name.
  base::Result<std::vector<Snippet>> list();
  base::Result<std::optional<Snippet>> find(std::string_view name);
  // Saves v as the variant of the snippet name for v.os, making the snippet when there is none;
  // description replaces the snippet's when given. The snippet as it is then must pass
  // checkSnippet. Returns whether a variant for that OS was replaced.
  base::Result<bool> setVariant(std::string_view name, const std::optional<std::string>& description,
                                const SnippetVariant& v);
  // Saves s unless a snippet of its name exists; returns whether it was saved.
  base::Result<bool> addIfMissing(const Snippet& s);
  // Removes the snippet, or only its variant for os (the snippet with it when it was the last);
  // returns whether there was something to remove.
  base::Result<bool> remove(std::string_view name, const std::optional<std::string>& os = {});

 private:
  SnippetStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  std::string path_;
  sqlite3* db_;
};

}  // namespace control
