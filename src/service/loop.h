// The loop over object-created events: each one reported, and its object moved unless marked.
#pragma once

#include "events/event_source.h"
#include "events/notification.h"
#include "move/known_buckets.h"
#include "move/move.h"
#include "move/transfers.h"
#include "result/result.h"
#include "service/init.h"
#include "service/service_manager.h"

// Reports the event, skips an object already marked as encrypted (kEncryptedMark among its user
// metadata, any value) and hands every other object to processEncryption, with the event's
// version id when it carries one, and `mayFinish`.
MoveStatus processNotification(const Transfer& transfer, KnownBuckets& buckets,
                               const events::EventRecord& record,
                               const FinishCheck& mayFinish = {});

// Takes the source's events one at a time and hands the first record of each to the transfers
// (app.transfers): one at a time on this thread, or to as many workers. What a failure to move an
// object means is verdictOn(concern, Road::event): a failed upload is printed and the loop goes
// on, and so is an object that is gone before its read (an event may come twice, or after a sweep
// or another instance moved its object), with alreadyGoneLine(). An event whose bucket or key no
// store can hold (store::checkNames) is refused (Settlement::refuse) by a source that settles its
// events; on the listen stream one without a key prints "Passed over an event of bucket B that
// names no object (EVENT NAME)" and any other such name ends the process. An event with a
// settlement is settled once its object's handling has ended: failed() when its move failed and
// the object stays local, finished() otherwise (moved, passed over as marked, gone); a failure
// that ends the process settles nothing. Its move may finish only as its settlement confirms
// (Settlement::confirm). When the source listens again after its stream broke
// off (Event::resumedAfter), "The listen stream broke off (TEXT) and was asked for again" is
// printed, and a sweep starts at once with the sweep on; without it, a note says that the objects
// written meanwhile wait for a sweep. The sweeps run between notifications: the first once the
// source listens (awaitListening), each next one the setting's pause after the last has finished;
// with the broker as the event source (app.nats) a sweep publishes the events of what it finds into
// the stream (events::publishEvent) instead of moving it. Every object, by an event or a sweep, is
// counted in the process's counters (metrics/counters.h) while in hand and when settled, and
// `manager` is told. Returns once the source has ended without an error (a stop request) and
// every object in hand has finished; any other failure is returned, for the process to end with,
// after the other objects in hand finished (a failure on a worker stops the source).
Status runLoop(App& app, events::EventSource& source, ServiceManager& manager);
