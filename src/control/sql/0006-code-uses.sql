-- A session code's note (for whom it was made) and the agents that used it: the first run of
-- an agent seen online on its account, and a second, different one, should another agent log in
-- with the same code. NULL where none was seen.
ALTER TABLE codes ADD COLUMN note TEXT NOT NULL DEFAULT '';
ALTER TABLE codes ADD COLUMN first_session TEXT;
ALTER TABLE codes ADD COLUMN first_host TEXT;
ALTER TABLE codes ADD COLUMN first_user TEXT;
ALTER TABLE codes ADD COLUMN first_since INTEGER;
ALTER TABLE codes ADD COLUMN second_session TEXT;
ALTER TABLE codes ADD COLUMN second_host TEXT;
ALTER TABLE codes ADD COLUMN second_user TEXT;
ALTER TABLE codes ADD COLUMN second_since INTEGER;
