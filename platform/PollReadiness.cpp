/*
 * Translates readiness bits into poll(2) request flags, and poll's reported flags back into bits.
 */
#include "platform/PollReadiness.h"

#include "platform/EventQueue.h"

#include <poll.h>

short PollEventsFor(unsigned Events) {
  short Ask = 0;
  if (Events & TEventQueue::evRead)
    Ask |= POLLIN;
  if (Events & TEventQueue::evWrite)
    Ask |= POLLOUT;
  // Hang-up and error bits in Events are dropped, since poll(2) reports those unasked.
  return Ask;
}

unsigned ReadinessFromPoll(short Revents) {
  unsigned Bits = 0;
  if (Revents & POLLIN)
    Bits |= TEventQueue::evRead;
  if (Revents & POLLOUT)
    Bits |= TEventQueue::evWrite;
  if (Revents & POLLHUP)
    Bits |= TEventQueue::evHangup;
  if (Revents & (POLLERR | POLLNVAL))
    Bits |= TEventQueue::evError;
  return Bits;
}
