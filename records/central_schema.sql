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
  record       json NOT NULL,               -- the record exactly as written
  seq          bigint GENERATED ALWAYS AS IDENTITY  -- arrival order: the report reads page by page in it
);
-- The database role that inserted each row: a station cannot set it (its
-- INSERT grant leaves the column out), so it says which station's login sent it.
ALTER TABLE lormix_record ADD COLUMN IF NOT EXISTS inserted_by name NOT NULL DEFAULT current_user;
CREATE INDEX IF NOT EXISTS lormix_record_unit ON lormix_record (unit_a, unit_b, start_at);
CREATE INDEX IF NOT EXISTS lormix_record_start ON lormix_record (start_at);
CREATE UNIQUE INDEX IF NOT EXISTS lormix_record_seq ON lormix_record (seq);
-- Where forwarding got to in each record file: an optimisation only (a new
-- forwarder starts there when the file still holds last_key's line right
-- before byte_offset), never the truth: that is lormix_record's key.
CREATE TABLE IF NOT EXISTS lormix_forward_progress (
  source_id    varchar(200) PRIMARY KEY,    -- the hash of the file's path and first line
  byte_offset  bigint NOT NULL,
  line_no      bigint NOT NULL,
  last_key     varchar(200) NOT NULL,       -- the hash of the line that ends at byte_offset
  updated_at   timestamptz NOT NULL DEFAULT now()
);
