// Where forwarded lookups go: the cache, the captive-portal servers, the
// encrypted upstreams in order and, for that one query when all of them
// fail, the network's own DNS.
#include "dns/server_impl.h"

namespace vigrel::dns {

std::shared_ptr<const std::vector<std::string>> Server::Impl::captive() const {
  std::lock_guard l(captive_mu);
  return captive_list;
}

void Server::SetCaptive(std::vector<std::string> servers) {
  if (!servers.empty()) {
    auto list = std::make_shared<const std::vector<std::string>>(std::move(servers));
    std::lock_guard l(impl_->captive_mu);
    impl_->captive_list = std::move(list);
    return;
  }
  std::shared_ptr<const std::vector<std::string>> old;
  {
    std::lock_guard l(impl_->captive_mu);
    old.swap(impl_->captive_list);
  }
  // Answers fetched through the portal's DNS may be the portal's own.
  if (old) impl_->cache.clear();
}

bool Server::Impl::logAllowed() {
  constexpr std::int64_t kLogPeriod = 30;
  std::int64_t now = UnixMillis(clock.Now()) / 1000;
  std::int64_t last = lastLog.load();
  if (now - last < kLogPeriod) return false;
  return lastLog.compare_exchange_strong(last, now);
}

asio::awaitable<Result<Bytes>> Server::Impl::exchange(Loop& loop, Exchanger& up,
                                                      std::span<const std::uint8_t> q) {
  if (loop.stopping()) co_return Failf("dns server stopped");
  auto w = Waiter<Result<Bytes>>::Make(loop);
  auto done = [w](Result<Bytes> r) { w->complete(std::move(r)); };
  // A loop of one call cannot keep connections: its exchanges go through
  // the exchanger's own, so they share its pool.
  if (loop.transient()) {
    up.Exchange(Bytes(q.begin(), q.end()), std::move(done));
  } else {
    up.ExchangeOn(loop, Bytes(q.begin(), q.end()), std::move(done));
  }
  auto r = co_await w->wait();
  if (!r) co_return Failf("dns server stopped");
  co_return std::move(*r);
}

asio::awaitable<Result<Bytes>> Server::Impl::answer(Loop& loop, Exchanger& up,
                                                    std::span<const std::uint8_t> q) {
  auto r = co_await exchange(loop, up, q);
  if (!r) co_return r;
  // Bytes that are no response to this very question (a web page, the
  // query echoed back, an answer for another name) are a failed exchange:
  // nothing of them is cached or passed on.
  if (!answersQuery(*r, q)) co_return Failf("{}: answer does not match the query", up.Name());
  r->resize(stripCookies(*r));
  co_return r;
}

asio::awaitable<Result<Bytes>> Server::Impl::doh(Loop& loop, std::span<const std::uint8_t> q) {
  std::vector<Error> errs;
  for (const auto& up : upstreams) {
    auto r = co_await answer(loop, *up, q);
    if (!r) {
      errs.push_back(std::move(r).error());
      up->Reset();
      r = co_await answer(loop, *up, q);
      if (!r) {
        errs.push_back(std::move(r).error());
        continue;
      }
    }
    upFails.store(0);
    upOK.store(UnixMillis(clock.Now()));
    co_return r;
  }
  upFails.fetch_add(1);
  if (upstreams.empty()) co_return Failf("no DNS upstreams");
  co_return Fail(Join(errs));
}

asio::awaitable<Result<Bytes>> Server::Impl::forward(Loop& loop, std::span<const std::uint8_t> query,
                                                     std::uint16_t id,
                                                     const std::vector<std::string>& servers,
                                                     const Question& question, std::string_view host,
                                                     std::string_view client) {
  std::string key;
  Bytes cached;
  if (cacheHit(query, question, host, id, hasEDNS(query), key, cached)) co_return cached;

  // Upstream answers never depend on the asker's message ID.
  Bytes q(query.begin(), query.end());
  setID(q, 0);
  q.resize(stripCookies(q));  // the client's cookie is for us, not for the upstream

  Result<Bytes> answer;
  if (auto list = captive()) {
    answer = co_await exchangeLocal(loop, q, *list, socket_mark);
    if (!answer) co_return answer;
  } else {
    answer = co_await doh(loop, q);
    // Whatever an upstream hands back must at least be a DNS message.
    if (answer && answer->size() < wire::HeaderLen) answer = Failf("upstream answer of {} bytes", answer->size());
    if (!answer) {
      degraded.store(true);
      if (servers.empty()) co_return answer;
      auto local = co_await exchangeLocal(loop, q, servers, socket_mark);
      if (!local) co_return Fail(Join({answer.error(), local.error()}));
      answer = std::move(local);
    } else {
      degraded.store(false);
      if (filteredUpstream(*answer, question.type)) {
        block(host, FilteredCategory, FilteredReason, client, "", "");
      }
      cache.put(key, *answer);
    }
  }
  setID(*answer, id);
  matchQuestion(*answer, query);
  co_return answer;
}

}  // namespace vigrel::dns
