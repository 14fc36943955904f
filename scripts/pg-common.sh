# Sourced by the stages that need a database server (scripts/checks/82-*):
# a PostgreSQL 15 cluster of its own in a temporary folder, owned by an
# unprivileged user (postgres when run as root), on 127.0.0.1 only, with no
# password (trust) for its one user, lormix. pg_cleanup removes it.
pg_bin=/usr/lib/postgresql/15/bin
PG_DIR=
PG_PORT=

# as_pg COMMAND...: COMMAND as the cluster's owner (from /: it may not enter
# the caller's folder).
as_pg() {
  if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# pg_start: creates the cluster on a free port (PG_PORT) and starts it.
pg_start() {
  PG_DIR=$(mktemp -d /tmp/lormix-pg.XXXXXX)
  chmod 755 "$PG_DIR"
  [ "$(id -u)" = 0 ] && chown postgres "$PG_DIR"
  as_pg "$pg_bin/initdb" -D "$PG_DIR/data" -A trust -U lormix --no-sync >"$PG_DIR/initdb.log" 2>&1
  PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # The installed driver, registered without the communication log that
  # Debian's /etc/odbcinst.ini turns on (a file in /tmp per connection).
  mkdir -p "$PG_DIR/odbc"
  sed 's/^CommLog=.*/CommLog=0/' /etc/odbcinst.ini >"$PG_DIR/odbc/odbcinst.ini"
  export ODBCSYSINI=$PG_DIR/odbc
  pg_up
}

# pg_up / pg_down: the server started again / stopped at once (no shutdown
# checkpoint: as a crash or a pulled cable looks to a client).
pg_up() {
  as_pg "$pg_bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    -o "-k $PG_DIR -p $PG_PORT -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
}
pg_down() { as_pg "$pg_bin/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null; }

# pg_sql DATABASE SQL: SQL's rows, unaligned, no header.
pg_sql() { psql -X -q -At -h 127.0.0.1 -p "$PG_PORT" -U lormix -d "$1" -c "$2"; }

# pg_dsn DATABASE: the ODBC connection string of a database of the cluster.
pg_dsn() { echo "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PG_PORT;Database=$1;Uid=lormix"; }

pg_cleanup() {
  if [ -n "$PG_DIR" ] && [ -d "$PG_DIR" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR"
    PG_DIR=
  fi
}
