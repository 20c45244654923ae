-- Commands, their arguments, environment and output.
CREATE TABLE commands(
  id TEXT NOT NULL,
  agent TEXT NOT NULL,
  sent_ms INTEGER NOT NULL,
  dir TEXT NOT NULL,
  timeout_s INTEGER NOT NULL,
  key_fingerprint TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  no_answer INTEGER NOT NULL DEFAULT 0,
  ended_ms INTEGER,
  exit INTEGER,
  signal TEXT,
  ms INTEGER,
  truncated INTEGER,
  error TEXT,
  UNIQUE(id, agent));
CREATE INDEX commands_sent ON commands(sent_ms);
CREATE TABLE args(command INTEGER NOT NULL, pos INTEGER NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(command, pos));
CREATE TABLE env(command INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(command, name));
CREATE TABLE output(command INTEGER NOT NULL, seq INTEGER NOT NULL, stream TEXT NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY(command, seq));
