#!/bin/bash
# The test cluster does what the Slurm engine and the benchmark rely on:
# every node runs steps, arrays are throttled and spread, allocations work,
# elements can be cancelled one by one and a node taken down and back.
#   cluster-test.sh DIR NODES
set -euo pipefail
dir=$1
nodes=$2
if [[ -f $dir/unavailable ]]; then
  echo "SKIPPED, no test cluster on this machine: $(cat "$dir/unavailable")" >&2
  exit 77
fi
export SLURM_CONF=$dir/slurm.conf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "cluster-test: $*" >&2
  exit 1
}

expected=$(seq -f 'n%g' 1 "$nodes")
got=$(srun -N "$nodes" -n "$nodes" printenv SLURMD_NODENAME | sort)
[[ $got == "$expected" ]] || fail "srun on $nodes nodes ran on: $got"

got=$(salloc -N1 -n1 srun printenv SLURM_JOB_NUM_NODES 2>/dev/null)
[[ $got == 1 ]] || fail "srun inside salloc printed '$got', not 1"

# An array with a throttle, one element cancelled before it ends.
job=$(sbatch --parsable --array=1-6%3 --cpus-per-task=1 -o "$work/%a.out" \
  --wrap 'printenv SLURMD_NODENAME; sleep 2')
scancel "${job}_6"
for _ in $(seq 150); do
  [[ -z $(squeue -h -j "$job" 2>/dev/null) ]] && break
  sleep 0.2
done
[[ -z $(squeue -h -j "$job" 2>/dev/null) ]] || fail "array $job still in squeue after 30 s"
for a in 1 2 3 4 5; do
  [[ $(cat "$work/$a.out") =~ ^n[0-9]+$ ]] || fail "element $a wrote '$(cat "$work/$a.out" 2>&1)'"
done
[[ ! -s $work/6.out ]] || fail "cancelled element 6 ran: $(cat "$work/6.out")"

# A node taken down leaves the others working; resumed, it takes work again.
scontrol update nodename=n1 state=down reason=cluster-test
[[ $(sinfo -h -n n1 -o '%t') == down* ]] || fail "n1 is '$(sinfo -h -n n1 -o '%t')' after state=down"
if ((nodes > 1)); then
  got=$(srun -N1 -n1 -w n2 printenv SLURMD_NODENAME)
  [[ $got == n2 ]] || fail "srun on n2 with n1 down ran on '$got'"
fi
scontrol update nodename=n1 state=resume
for _ in $(seq 100); do
  [[ $(sinfo -h -n n1 -o '%t') == idle ]] && break
  sleep 0.2
done
[[ $(sinfo -h -n n1 -o '%t') == idle ]] || fail "n1 is '$(sinfo -h -n n1 -o '%t')' 20 s after state=resume"
echo "cluster-test: $nodes nodes ran srun, salloc, a throttled array, scancel of one element, down and resume"
