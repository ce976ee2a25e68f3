#pragma once

#include "mailbox/MailboxSession.h"
#include "platform/EventQueue.h"
#include "settings/MailSettings.h"

#include <memory>

// The one place that knows which protocol reaches the mailbox: the session the settings ask
// for, not yet connected.
std::unique_ptr<TMailboxSession> MakeMailboxSession(const TMailSettings& Settings,
                                                    TEventQueue& Queue);
