// `sealrelay --setup-nats`: the broker's side of the JetStream event source made as the service
// needs it, for an operator who has no NATS command-line client.
#pragma once

// With the LOCAL_NATS_ settings: connects, then makes the stream (events/jetstream/stream_setup.h),
// the durable consumer and the lease bucket, each only when missing, and prints one line for
// each, "stream "NAME": found ..." / "made ..." / "refused: REASON". Nothing that exists is
// changed. Returns the exit status: 0 when all three are there and usable, 1 otherwise (the
// settings refused, no LOCAL_NATS_URL, the broker unreachable, one of them refused).
int setUpBroker();
