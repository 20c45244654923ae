-- The live actions as what they are (NULL: a command that runs a program, as all before):
-- action "stop", "input", "get" or "put"; target the command a stop or an input is for; path and
-- piece_at a file piece's path on the agent and where it starts; bytes what went with the command
-- (an input's, a put piece's or a program's standard input) or, for a get piece, what came back;
-- input the bytes of an input or of a program's standard input; eof an input that closed it;
-- size and sha256 as the final result said them (the whole file's size, and the SHA-256 of the
-- piece fetched or of the whole file written).
ALTER TABLE commands ADD COLUMN action TEXT;
ALTER TABLE commands ADD COLUMN target TEXT;
ALTER TABLE commands ADD COLUMN path TEXT;
ALTER TABLE commands ADD COLUMN piece_at INTEGER;
ALTER TABLE commands ADD COLUMN bytes INTEGER;
ALTER TABLE commands ADD COLUMN input BLOB;
ALTER TABLE commands ADD COLUMN eof INTEGER;
ALTER TABLE commands ADD COLUMN size INTEGER;
ALTER TABLE commands ADD COLUMN sha256 TEXT;
