-- The central record table (docs/central-records.md), PostgreSQL. Created by
-- `lormix forward --init --to DSN`; every statement may run again.
CREATE TABLE IF NOT EXISTS lormix_record (
  record_key   varchar(200) PRIMARY KEY,   -- "id:" and the record's id, or "line:" and the hash of its line
  start_at     timestamptz NOT NULL,        -- the record's start
  end_at       timestamptz NOT NULL,
  host         text NOT NULL,
  adapter      text NOT NULL,
  result       integer NOT NULL,
  unit_a       bigint,                      -- the first device's ID numbers (null: no device)
  unit_b       bigint,
  units        text NOT NULL,               -- every device's "id_a:id_b", space-separated
  source       text NOT NULL,               -- the file it was first forwarded from, and its line
  source_line  bigint NOT NULL,
  forwarded_at timestamptz NOT NULL DEFAULT now(),
  record       json NOT NULL                -- the record exactly as written
);
CREATE INDEX IF NOT EXISTS lormix_record_unit ON lormix_record (unit_a, unit_b, start_at);
CREATE INDEX IF NOT EXISTS lormix_record_start ON lormix_record (start_at);
