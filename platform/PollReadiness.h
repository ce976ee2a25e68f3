#pragma once

// The one translation between the event queue's readiness bits and poll(2)'s flags, so that
// both event queues report a descriptor's state alike.

// The poll(2) events that watch for the readiness bits Events (evRead, evWrite).
short PollEventsFor(unsigned Events);

// The readiness bits for what poll(2) reported: read, write, hang-up, and error for both an
// error and a descriptor that is not open.
unsigned ReadinessFromPoll(short Revents);
