#!/usr/bin/env python3
"""Sums the time a process's threads slept by where they went to sleep.

Reads `perf sched timehist -g --state --max-stack 24` on stdin; each line is a thread leaving
its processor, with the kernel stack it left on, and gives the time the thread had waited
before that slice. That wait is put to the account of the stack the thread left on the slice
before (its cause of sleep), grouped into a few causes; the rest by its four innermost frames.

    perf sched record -g -o c.data -- build/release/bench/backtest/qv_bench_backtest --case C DATA STORAGE
    perf sched timehist -g --state --max-stack 24 -i c.data | python3 bench/backtest/sleeps_by_cause.py [PID]

perf sched records every process of the machine, the neighbours' benchmarks too: without a PID,
the process named qv_bench_backte* with the most threads is the one looked at.
"""
import collections
import re
import sys

LINE = re.compile(r'^\s*\d+\.\d+\s+\[\d+\]\s+(.*?)\[(\d+)/(\d+)\]\s+([\d.]+)\s+[\d.]+\s+[\d.]+\s+(\S+)\s*(.*)$')


def cause(chain):
    if 'exc_page_fault' in chain or 'handle_mm_fault' in chain:
        if 'rwsem' in chain or 'lock_mm_and_find_vma' in chain or 'vma_start_read' in chain:
            return 'page fault: memory-map lock'
        return 'page fault: other'
    if '__mmap_region' in chain or 'vm_mmap_pgoff' in chain:
        return 'mmap'
    if 'munmap' in chain:
        return 'munmap'
    if 'madvise' in chain:
        return 'madvise'
    if '__do_sys_brk' in chain:
        return 'brk'
    if 'futex' in chain:
        return 'futex (idle or waiting on a lock)'
    if 'epoll' in chain:
        return 'epoll'
    if 'blkdev_issue_flush' in chain or 'submit_bio_wait' in chain or 'jbd2' in chain or 'file_write_and_wait' in chain or 'fsync' in chain:
        return 'sync (fsync/fdatasync)'
    if 'folio_wait' in chain:
        return 'writeback wait'
    if 'rwsem' in chain and any(w in chain for w in ('rename', 'unlink', 'open', 'lookup', 'filename_create')):
        return 'directory lock (rename/unlink/open)'
    return ' <- '.join(chain.split(' <- ')[:4])


def busiest_bench(matches):
    threads = collections.defaultdict(set)
    for m in matches:
        if m.group(1).strip().startswith('qv_bench_backte'):
            threads[m.group(3)].add(m.group(2))
    if not threads:
        sys.exit('no qv_bench_backte* process in the timehist')
    return max(threads, key=lambda pid: len(threads[pid]))


def main():
    if len(sys.argv) > 2:
        sys.exit('usage: sleeps_by_cause.py [PID] < timehist output')
    matches = [m for m in map(LINE.match, sys.stdin) if m]
    pid = sys.argv[1] if len(sys.argv) == 2 else busiest_bench(matches)
    print(f'pid={pid}')
    left_on = {}
    slept = collections.Counter()
    times = collections.Counter()
    for m in matches:
        if m.group(3) != pid:
            continue
        tid, wait_ms, state, chain = m.group(2), float(m.group(4)), m.group(5), m.group(6).strip()
        if tid in left_on:
            slept[left_on[tid]] += wait_ms
            times[left_on[tid]] += 1
        left_on[tid] = 'preempted (runnable)' if state == 'R' else cause(chain)
    for name, ms in slept.most_common(14):
        print(f'{ms / 1000:8.3f} s {times[name]:7d}  {name}')
    print(f'total_sleep_s={sum(slept.values()) / 1000:.3f}')


if __name__ == '__main__':
    main()
