/*
 * Performs HTTP requests through libcurl, each send blocking its caller until the exchange ends,
 * fails or is stopped. HttpClient::create sets up a pool guarded by mutexes; each send makes its
 * own handles, joins them to the pool and drives them in a loop. During that loop libcurl's
 * callbacks fill a local Exchange with headers and body, and carry the size limit and the stop
 * request back into the transfer. The outcome is then sorted: cancelled first, then a body too
 * large, then libcurl's other errors. An answer such as 404 is a response like any other, not an
 * error.
 */
#include "platform/http.hpp"

#include "platform/http_curl.hpp"
#include "platform/text_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace zimbrel::platform {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Owns the header lines of one request. libcurl keeps only the pointer it is given, so the list
// has to live until the transfer is over.
struct HeaderList {
  const CurlLibrary& curl;
  curl_slist* list = nullptr;
  ~HeaderList() { curl.slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append answers null and leaves the old list as it was; overwriting `list` with that
    // null would leak it.
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What send and the callbacks share during one transfer. libcurl calls them from within
// multi_perform, on the thread that runs send, so no lock is needed.
struct Exchange {
  HttpResponse response;
  std::stop_token stop;
  std::size_t max_body = kDefaultMaxBody;
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap, while a sum could. With a
  // limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11 refused.
  if (bytes > exchange.max_body - exchange.response.body.size()) {
    exchange.body_too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  exchange.response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = static_cast<Exchange*>(user)->response;
  // libcurl hands over one whole header line per call, without a terminating null. The blank line
  // that ends the headers has no colon and is passed over.
  const std::string_view line(data, size * count);
  // A new status line (after an interim 1xx answer) starts the headers over.
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits, so a value may hold colons itself. A repeated name gives
    // separate entries, in the order received.
    response.headers.push_back(
        HttpHeader{std::string(trim_spaces(line.substr(0, colon))), std::string(trim_spaces(line.substr(colon + 1)))});
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send
  // reports as cancelled.
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

// Sorts libcurl's codes into the kinds callers tell apart; a code not listed counts as transport.
// A body that was too large does not get here, as send answers that case earlier.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Kind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::cancelled;
    default:
      return HttpError::Kind::transport;
  }
}

HttpError setup_error(std::string what) { return HttpError{HttpError::Kind::setup, std::move(what)}; }

HttpError cancelled_error() { return HttpError{HttpError::Kind::cancelled, "the request was cancelled"}; }

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

HttpRequest& HttpRequest::limit_body(std::size_t bytes) {
  max_body = bytes;
  return *this;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first match wins when a name is repeated.
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The pool of connections, name lookups and TLS sessions that a client's requests share.
struct HttpClient::Shared {
  const CurlLibrary& curl;
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own number for it, so that a name
  // lookup does not hold up the use of a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(const CurlLibrary& library) : curl(library) {}
  ~Shared() {
    // libcurl still calls lock and unlock during this clean-up; the mutexes are there for it
    // because members are destroyed only after the destructor's body.
    if (share != nullptr) curl.share_cleanup(share);
  }

  // Shared and exclusive access are treated alike: the mutex admits one thread in either case.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  const auto library = curl_library();
  if (!library) return std::unexpected(setup_error("could not set up the HTTP client: " + library.error()));
  const CurlLibrary& curl = **library;
  // libcurl keeps this object's address for the lock callbacks, so it lives on the heap, where
  // moving the HttpClient does not move it.
  auto shared = std::make_shared<Shared>(curl);
  shared->options = options;
  shared->share = curl.share_init();
  if (shared->share == nullptr) return std::unexpected(setup_error("could not set up the HTTP client: out of memory"));
  // The lock functions are in place before any data is shared, and the first option to fail keeps
  // the later ones from being set.
  bool ok = curl.share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl.share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl.share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK;
  for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    ok = ok && curl.share_setopt(shared->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  if (!ok) return std::unexpected(setup_error("could not set up the HTTP client's connection pool"));
  return HttpClient(std::move(shared));
}


std::expected<HttpResponse, HttpError> HttpClient::get(std::string url, std::stop_token stop) const {
  return send(HttpRequest::get(std::move(url)), std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  // A request that is already cancelled does not reach the network.
  if (stop.stop_requested()) return std::unexpected(cancelled_error());

  const CurlLibrary& curl = shared_->curl;
  // Both handles belong to this call alone, so threads sending through one client meet only in the
  // locked pool.
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  std::unique_ptr<CURLM, decltype(curl.multi_cleanup)> multi(curl.multi_init(), curl.multi_cleanup);
  if (!easy || !multi) return std::unexpected(setup_error("could not start an HTTP request: out of memory"));
  CURL* h = easy.get();

  Exchange exchange;
  exchange.stop = stop;
  // The request's own limit wins over the client's, and the built-in one applies when neither is
  // set.
  exchange.max_body = request.max_body.value_or(shared_->options.max_body.value_or(kDefaultMaxBody));
  // Zeroed, so that an empty text after the transfer means libcurl wrote no message.
  std::array<char, CURL_ERROR_SIZE> error_text{};

  // Headers: the caller's, and blanks that keep libcurl from adding its own.
  HeaderList headers{curl};
  bool has_accept = false;
  bool has_content_type = false;
  bool ok = true;
  for (const auto& header : request.headers) {
    has_accept = has_accept || equal_ignoring_case(header.name, "Accept");
    has_content_type = has_content_type || equal_ignoring_case(header.name, "Content-Type");
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
    ok = ok && headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // A GET sends a body only when it was given one, a HEAD never does, and other methods send an
  // empty one when none was given.
  const bool sends_body = request.method != "HEAD" && (request.method != "GET" || request.body.has_value());
  if (!has_accept) ok = ok && headers.add("Accept:");
  if (sends_body && !has_content_type) ok = ok && headers.add("Content-Type:");
  // Otherwise libcurl may announce a large body with "Expect: 100-continue" and wait for the
  // server's go-ahead before sending it.
  ok = ok && headers.add("Expect:");
  if (!ok) return std::unexpected(setup_error("could not start an HTTP request: out of memory"));

  curl.easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  // Keeps libcurl from using signals for its time-outs, since they would reach the whole process
  // with all its threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx response, for the caller to act on.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  // libcurl calls on_progress only while progress reports are switched on.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  if (shared_->options.ca_pem) {
    // libcurl copies the certificates, so this local struct may go at once. The default file and
    // folder are cleared so that they add no certificates to the given ones.
    curl_blob blob{shared_->options.ca_pem->data(), shared_->options.ca_pem->size(), CURL_BLOB_COPY};
    curl.easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (shared_->options.ca_file) {
    curl.easy_setopt(h, CURLOPT_CAINFO, shared_->options.ca_file->c_str());
    curl.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (shared_->options.unix_socket)
    curl.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, shared_->options.unix_socket->c_str());
  if (shared_->options.timeout) {
    // A zero time-out means "none" to libcurl; keep it the shortest possible instead.
    const long ms = std::max<long>(1, static_cast<long>(shared_->options.timeout->count()));
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  if (curl.easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return std::unexpected(HttpError{HttpError::Kind::url, "not a usable address: " + request.url});

  if (request.method == "HEAD") {
    // The answer to a HEAD may state a length but carries no body; without this libcurl would wait
    // for one.
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl.easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // The body options below make this a POST for libcurl; this changes only the word it sends,
      // so a PUT goes out as "PUT" with its body handled like a POST's.
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const std::size_t size = request.body ? request.body->size() : 0;
    // The size is given separately, so a body with null bytes goes out whole. libcurl does not
    // copy the body but reads it from `request`, which must stay unchanged until the loop ends.
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  }

  if (curl.multi_add_handle(multi.get(), h) != CURLM_OK)
    return std::unexpected(setup_error("could not start an HTTP request"));

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // A stop request wakes the wait below at once.
    CURLM* m = multi.get();
    // This runs on the thread that requests the stop, and multi_wakeup is the multi call that
    // libcurl allows from another thread. Leaving the block waits for a running callback, so none
    // touches the handle afterwards.
    std::stop_callback wake(stop, [m, &curl] { curl.multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (const CURLMcode code = curl.multi_perform(m, &running); code != CURLM_OK) {
        curl.multi_remove_handle(m, h);
        return std::unexpected(HttpError{HttpError::Kind::transport, curl.multi_strerror(code)});
      }
      // Looked at before the stop request, so a transfer that has just finished keeps its result.
      if (running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // Waits for traffic, a timer of libcurl's or a wakeup, 1000 ms at most. A wakeup sent just
      // before the call is not lost: it makes the call return at once.
      if (const CURLMcode code = curl.multi_poll(m, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
        curl.multi_remove_handle(m, h);
        return std::unexpected(HttpError{HttpError::Kind::transport, curl.multi_strerror(code)});
      }
    }
    if (!cancelled) {
      int left = 0;
      // Stands until the message for this handle is found, so that a missing message is not taken
      // for success.
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* message = curl.multi_info_read(m, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
      }
    }
  }
  // The request must leave the multi handle before either of them is cleaned up; the early returns
  // in the loop do the same.
  curl.multi_remove_handle(multi.get(), h);

  // on_progress may have ended the transfer itself, in which case the loop saw it finish and
  // `cancelled` was not set.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()))
    return std::unexpected(cancelled_error());
  // Asked before `result`, where on_body's refusal shows only as a general write error.
  if (exchange.body_too_large) {
    return std::unexpected(HttpError{HttpError::Kind::transport,
                                     "the answer from " + request.url.substr(0, request.url.find('?')) + " is larger than " +
                                         byte_size_text(exchange.max_body) + ", more than this request reads"});
  }
  if (result != CURLE_OK) {
    // The buffer's text tells more about this failure than the fixed text for the code, which
    // serves when the buffer is empty.
    std::string message = error_text[0] != '\0' ? std::string(error_text.data()) : curl.easy_strerror(result);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return std::unexpected(HttpError{kind_of(result), std::move(message)});
  }
  // libcurl writes a full long through this pointer, so the 16-bit field cannot be handed to it
  // directly.
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<std::uint16_t>(status);
  // A member of a local object is not moved out by itself, so the move spares a copy of the body.
  return std::move(exchange.response);
}

}  // namespace zimbrel::platform
