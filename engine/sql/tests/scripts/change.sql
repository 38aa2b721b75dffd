-- exit 1
-- Changing rows: UPDATE with and without joins, DELETE, INSERT ... SELECT, commit intervals
-- and transactions, and the statements' own checks.
CREATE TABLE loans (id INTEGER, debtor VARCHAR(20), rate INTEGER, balance INTEGER,
  PRIMARY KEY (id));
CREATE INDEX ldebtor ON loans (debtor);
CREATE TABLE payments (loan INTEGER, paid INTEGER, note MEMO);
INSERT INTO loans VALUES (1, 'Aoki', 29, 500000);
INSERT INTO loans VALUES (2, 'Baba', 18, 300000);
INSERT INTO loans VALUES (3, 'Chiba', 20, 100000);
INSERT INTO loans VALUES (4, 'Doi', 15, 800000);
INSERT INTO payments VALUES (1, 20000, 'first');
INSERT INTO payments VALUES (1, 30000, 'second');
INSERT INTO payments VALUES (3, 10000, NULL);
-- The statutory cap, and the keys moved past every other key.
UPDATE loans SET rate = 20 WHERE rate > 20;
UPDATE loans SET id = id + 100 COMMIT INTERVAL 2;
UPDATE loans SET id = id - 100;
SELECT * FROM loans;
-- A loan with two payments is changed once, by its first payment.
UPDATE loans SET balance = balance - p.paid FROM loans, payments p WHERE loans.id = p.loan;
SELECT id, balance FROM loans;
UPDATE payments SET note = NULL WHERE loan = 1;
SELECT loan, paid, note FROM payments;
-- Inside a transaction nothing is committed until its end.
START TRANSACTION;
DELETE FROM loans WHERE debtor >= 'C';
SELECT id FROM loans;
ROLLBACK;
SELECT id FROM loans;
INSERT INTO loans (id, debtor, rate, balance) SELECT id + 10, debtor, rate, 0 FROM loans WHERE rate < 20;
INSERT INTO payments SELECT * FROM payments;
SELECT COUNT(*) FROM payments;
DELETE FROM loans, payments WHERE loans.id = payments.loan;
DELETE FROM loans WHERE id IN (SELECT loan + 11 FROM payments);
SELECT id, debtor FROM loans;
UPDATE loans SET p.paid = 0 FROM loans, payments p WHERE loans.id = p.loan;
INSERT INTO loans (id, debtor) SELECT loan FROM payments;
DELETE FROM loans RIGHT OUTER JOIN payments ON loans.id = payments.loan;
UPDATE loans SET id = 2;
SELECT id FROM loans;
