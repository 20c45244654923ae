-- Session code accounts made on the broker; listing by agent.
CREATE TABLE codes(account TEXT PRIMARY KEY, created INTEGER NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX commands_agent ON commands(agent, sent_ms);
