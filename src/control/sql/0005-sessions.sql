-- The agent's run each command was bound to (its session value), the host and user that the
-- agent's status named, and the control side's run that sent it (shared by the agents of one
-- fan-out); NULL where not known, as for commands recorded before.
ALTER TABLE commands ADD COLUMN session TEXT;
ALTER TABLE commands ADD COLUMN host TEXT;
ALTER TABLE commands ADD COLUMN user TEXT;
ALTER TABLE commands ADD COLUMN run TEXT;
CREATE INDEX commands_session ON commands(session, sent_ms);
CREATE INDEX commands_run ON commands(run);
