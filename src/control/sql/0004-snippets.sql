-- The snippet library (snippet_store.cc); a words variant's words in order.
CREATE TABLE snippets(name TEXT PRIMARY KEY, description TEXT NOT NULL,
  changed_ms INTEGER NOT NULL);
CREATE TABLE snippet_variants(snippet TEXT NOT NULL, os TEXT NOT NULL, mode TEXT NOT NULL,
  line TEXT NOT NULL, PRIMARY KEY(snippet, os));
CREATE TABLE snippet_words(snippet TEXT NOT NULL, os TEXT NOT NULL, pos INTEGER NOT NULL,
  value TEXT NOT NULL, PRIMARY KEY(snippet, os, pos));
