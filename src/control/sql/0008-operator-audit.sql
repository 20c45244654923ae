-- The display name of the operator that each command carried ("by"); NULL: none, or recorded
-- before it was kept.
ALTER TABLE commands ADD COLUMN by_name TEXT;
-- The record of what operators did (control/audit.h): when (Unix milliseconds), who (the
-- operator's display name) from where (an address, or "local"), what (the action), on what
-- (an agent, an operator, a code's account) and how (the detail, never a secret).
CREATE TABLE audit(time_ms INTEGER NOT NULL, operator TEXT NOT NULL, address TEXT NOT NULL,
  action TEXT NOT NULL, target TEXT NOT NULL, detail TEXT NOT NULL);
CREATE INDEX audit_time ON audit(time_ms);
