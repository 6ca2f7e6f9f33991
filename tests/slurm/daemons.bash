# What the test clusters' scripts (cluster, net-cluster) need: daemons started detached with their pids in DIR/pids, stopped by
# those pids, munged of its own, and the exit status 77 with the reason in
# DIR/unavailable that the tests needing the cluster report when they skip.
# Sourced, not run.

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# Every daemon's pid goes into DIR/pids as it starts, so stop never needs a name.
stop_daemons() {
  local dir=$1 pid
  [[ -f $dir/pids ]] || return 0
  while read -r pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done <"$dir/pids"
  for _ in $(seq 100); do
    local alive=0
    while read -r pid; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done <"$dir/pids"
    ((alive)) || break
    sleep 0.1
  done
  while read -r pid; do
    kill -KILL "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}

show_logs() {
  local dir=$1 log
  for log in "$dir"/*.log "$dir"/*.out; do
    [[ -f $log ]] || continue
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}

# Runs COMMAND as a new session (so no setsid fork: it keeps the pid $! names)
# without any descriptor of ours past the three it is given: a lock that our
# caller holds (flock LOCKFILE ctest ...) would else stay held by a
# daemon that outlived a killed run, and every later run would wait for it.
detached() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    ((fd <= 2)) || eval "exec $fd>&-" 2>/dev/null || true
  done
  exec setsid "$@"
}

# Starts a daemon in the foreground mode, detached from our outputs (a test
# runner waits for every holder of its pipes), and records its pid.
start_daemon() {
  local dir=$1 log=$2
  shift 2
  (detached "$@") </dev/null >>"$log" 2>&1 &
  echo $! >>"$dir/pids"
}

unavailable() {
  local dir=$1
  shift
  echo "$*" >"$dir/unavailable"
  echo "${0##*/}: NOT STARTED, the tests that need it will be skipped: $*" >&2
  exit 77
}

# Root, Slurm's and munge's programs and the munge user, or exit 77.
check_slurm_programs() {
  local dir=$1 program
  ((EUID == 0)) || unavailable "$dir" "slurmctld and slurmd must run as root (SlurmUser=root); this is uid $EUID"
  for program in munged munge unmunge setpriv slurmctld slurmd sinfo sbatch squeue scancel scontrol srun salloc; do
    command -v "$program" >/dev/null || unavailable "$dir" "$program is not installed (Debian packages slurm-wlm, munge)"
  done
  id munge >/dev/null 2>&1 || unavailable "$dir" "there is no munge user (Debian package munge)"
}

# munged of DIR's own, as the munge user, its socket DIR/munge/munge.socket.
start_munged() {
  local dir=$1
  # munged, running as munge, must reach its socket through DIR.
  chmod 755 "$dir"
  setpriv --reuid=munge --regid=munge --init-groups -- test -x "$dir" ||
    die "the munge user cannot enter $dir: a folder above it is closed to others"
  mkdir -p "$dir/munge"
  local key=/etc/munge/munge.key
  if [[ ! -s $key ]]; then
    install -d -o munge -g munge -m 700 /etc/munge
    dd if=/dev/urandom bs=1 count=1024 status=none | install -o munge -g munge -m 400 /dev/stdin "$key"
  fi
  chown munge:munge "$dir/munge"
  chmod 700 "$dir/munge"
  local socket=$dir/munge/munge.socket
  start_daemon "$dir" "$dir/munged.out" setpriv --reuid=munge --regid=munge --init-groups -- \
    munged --foreground --force --socket="$socket" --key-file="$key" --log-file="$dir/munge/munged.log" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed"
  for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.1
  done
  munge --socket="$socket" -n </dev/null | unmunge --socket="$socket" >/dev/null 2>&1 ||
    { show_logs "$dir"; die "munged did not answer on $socket"; }
}
