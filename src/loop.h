// Handling of one object-created event.
#pragma once

#include "result.h"
#include "settings.h"
#include "store/client.h"
#include "store/notification.h"

// Reports the event, skips an object already marked as encrypted ("X-Amz-Meta-Gpg" among its
// user metadata, any value) and hands every other object to processEncryption.
Status processNotification(const AppConfig& config, store::Client& local, store::Client& target,
                           const store::EventRecord& record);
