/*
 * Keeps a list of the cancellable objects on one loop, so that stopping or destroying it cancels
 * them all.
 */
#include "dns/server_impl.h"

namespace vigrel::dns {

Loop::~Loop() {
  stopping_ = true;
  std::vector<Cancellable*> all(live_.begin(), live_.end());
  for (auto* c : all) c->cancel();
  for (auto* c : live_) c->registered_ = false;
  live_.clear();
  // Goes last: pending handlers freed here may destroy listed objects, whose remove calls now
  // return early.
  io_.reset();
}

void Loop::add(Cancellable* c) {
  c->pos_ = live_.insert(live_.end(), c);
  c->registered_ = true;
  if (stopping_) c->cancel();
}

void Loop::remove(Cancellable* c) {
  if (!c->registered_) return;
  live_.erase(c->pos_);
  c->registered_ = false;
}

void Loop::stop() {
  if (stopping_) return;
  stopping_ = true;
  std::vector<Cancellable*> all(live_.begin(), live_.end());
  for (auto* c : all) c->cancel();
}

}  // namespace vigrel::dns
