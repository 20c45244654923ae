-- Step 6 is the live-session history columns, made on another branch; this empty step only
-- holds its number here until that branch is merged (its file replaces this one).
SELECT 1;
