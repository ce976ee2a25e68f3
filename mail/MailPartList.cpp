/*
 * Appends the pointer without taking ownership and returns its new index.
 */
#include "mail/MailPartList.h"

int TMailPartList::Add(TMailPart* Part) {
  FItems.push_back(Part);
  return Count() - 1;
}
