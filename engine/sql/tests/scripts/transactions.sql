-- exit 1
-- Transactions of the script's folder.
COMMIT;
ROLLBACK WORK;
START TRANSACTION;
START TRANSACTION;
ROLLBACK;
.plan on
START TRANSACTION;
COMMIT FLUSH;
.plan off
START TRANSACTION;
-- left open: the shell rolls it back at the end
