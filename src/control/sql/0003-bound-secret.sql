-- Whether a command was bound to the agent's run (NULL: not known, as before); environment
-- values kept by name only.
ALTER TABLE commands ADD COLUMN bound INTEGER;
ALTER TABLE env ADD COLUMN secret INTEGER NOT NULL DEFAULT 0;
