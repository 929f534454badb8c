// Item workers: small regular files that depend on no other item are opened, written and closed
// by a few threads while the pipeline thread goes on parsing the stream. One thread cannot make
// the kernel's create, write, owner, mode, times and close of thousands of files fast enough.
//
// The pipeline thread decides at an item's header whether it is independent
// (FclRestore::itemRunsOnWorker), creates its restore object as for any item (translation and
// selection stay on that thread), copies its data into an FsItemJob and submits the job at its
// end of item. A worker runs the job's disk work under an item error code of its own; then the
// jobs are committed strictly in stream order, one at a time, and each commit records the item's
// result exactly as the end of item does on the pipeline thread. Every other item first waits
// until all jobs are committed (drain), so it finds the disk and the counters as if every earlier
// item had been restored by the pipeline thread itself. Which buffers a pending job takes, and
// which make it an ordinary item again, the table of buffer types says (buffer_types.h).
//
// A full disk in a job: the worker removes the job's leftovers, queued jobs are dropped, no job
// after it in the stream is recorded, and diskFull() tells the pipeline thread to end the job.
//
// Two units: the ordered job queue and its threads (item_job_queue.h), which knows nothing about
// items; and the controller's side (item_workers.cpp, FclRestore members declared in
// fclrestore.h): which items may go to a worker, and the steps around a job.
//
// Threads: the rule and the pipeline's steps run on the pipeline thread. runItemJob runs on a
// worker; commitItemJob on a worker or, for an item restored here (submitDone), on the pipeline
// thread, and takes the companion's result lock around the record.
#pragma once

#include "restore/controller/item_job_queue.h"
