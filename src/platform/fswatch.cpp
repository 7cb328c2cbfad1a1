/*
 * Watches files and directories through inotify and hands each change, or failure, to a handler on
 * a dedicated thread. The notifier and that thread share one state object: callers add watches to
 * its map under a mutex, and the thread polls, reads a batch of records, decodes them against the
 * map and then delivers the notices. The handler runs with the mutex released, so it may add
 * watches itself. Destroying the notifier sets a flag and signals an eventfd, which together end
 * the thread whether it is delivering or waiting.
 */
#include "platform/fswatch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace platform::fswatch {

namespace fs = std::filesystem;

namespace {

// Everything that changes a name in a directory or the content, attributes
// or existence of a file; reads and opens are of no interest.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Room for many events per read (each is 16 bytes plus its name); a burst of
// changes is then handed over with few system calls.
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

Error watch_error(const fs::path& path, const std::string& why) {
  return Error::make(std::string(kWatchFailed), {{"path", path.string()}}, "cannot watch " + path.string() + ": " + why);
}

// A mask with none of these bits, such as a bare unmount record, yields nothing and is skipped by
// the decoder; the end of such a watch is reported through IN_IGNORED.
std::optional<EventKind> kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return EventKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return EventKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return EventKind::Rename;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return EventKind::Modify;
  if (mask & IN_ATTRIB) return EventKind::Attributes;
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(EventKind k) noexcept {
  switch (k) {
    case EventKind::Create: return "create";
    case EventKind::Modify: return "modify";
    case EventKind::Remove: return "remove";
    case EventKind::Rename: return "rename";
    case EventKind::Attributes: return "attributes";
  }
  return "unknown";
}

// Owned jointly by the notifier and the running thread, so the descriptors are closed only after
// both have let go. The thread member must be joined or detached before this is destroyed, since
// destroying a joinable std::thread terminates the process.
struct Notifier::Shared {
  int inotify_fd = -1;
  int stop_fd = -1;  // an eventfd; readable once the notifier is dropped
  Handler handler;
  std::atomic<bool> stopping{false};
  std::thread thread;

  std::mutex mutex;                    // guards watches
  std::map<int, fs::path> watches;     // watch descriptor -> absolute path

  ~Shared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Turns one read's records into notices, in order. A move whose two ends
  // arrive next to each other (same cookie) becomes one Rename [from, to].
  std::vector<Notice> decode(const char* buf, std::size_t len) {
    std::vector<Notice> out;
    // The first half of a move waits here until the next reportable record shows whether its other
    // half follows. With cookie 7 on both, "from a" then "to b" gives Rename [a, b]; with another
    // change in between, Rename [a] goes out before that change and Rename [b] after it.
    std::optional<std::pair<std::uint32_t, fs::path>> moved_from;  // cookie, path
    auto flush_from = [&] {
      if (moved_from) out.emplace_back(Event{EventKind::Rename, {std::move(moved_from->second)}});
      moved_from.reset();
    };
    std::lock_guard lock(mutex);
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      // The kernel pads names with NULs and counts the padding in ev.len. "a.txt" in a 16-byte
      // field has name_len 5, yet the offset must advance by 16 + 16 = 32 to reach the next
      // record.
      std::size_t name_len = ev.len ? ::strnlen(name, ev.len) : 0;
      off += sizeof(inotify_event) + ev.len;

      // An overflow record belongs to no watch (its descriptor is -1), so it has to be handled
      // before the lookup, which would drop it.
      if (ev.mask & IN_Q_OVERFLOW) {
        flush_from();
        out.emplace_back(std::unexpected(
            Error::make(std::string(kQueueOverflow), {}, "too many changes at once: some were not reported")));
        continue;
      }
      auto it = watches.find(ev.wd);
      if (it == watches.end()) continue;
      // The kernel has already removed this watch, so only the map entry is left to erase, after
      // its path has been used for the notice.
      if (ev.mask & IN_IGNORED) {
        flush_from();
        out.emplace_back(std::unexpected(Error::make(std::string(kWatchEnded), {{"path", it->second.string()}},
                                                     "the watch of " + it->second.string() +
                                                         " ended: the path was removed or unmounted")));
        watches.erase(it);
        continue;
      }
      auto kind = kind_of(ev.mask);
      if (!kind) continue;
      // Without a name the record concerns the watched path itself; with one, an entry inside the
      // watched directory.
      fs::path path = name_len ? it->second / std::string(name, name_len) : it->second;

      if ((ev.mask & IN_MOVED_TO) && moved_from && moved_from->first == ev.cookie) {
        out.emplace_back(Event{EventKind::Rename, {std::move(moved_from->second), std::move(path)}});
        moved_from.reset();
        continue;
      }
      flush_from();
      if (ev.mask & IN_MOVED_FROM) {
        moved_from.emplace(ev.cookie, std::move(path));
        continue;
      }
      out.emplace_back(Event{*kind, {std::move(path)}});
    }
    // Nothing is carried over to the next read, so a move split between two reads comes out as two
    // renames of one path each.
    flush_from();
    return out;
  }

  // The flag is checked before every notice, so a handler that destroys the notifier receives
  // nothing more from the same batch.
  void deliver(std::vector<Notice>& notices) {
    for (auto& n : notices) {
      if (stopping.load()) return;
      handler(std::move(n));
    }
  }

  // Taking the pointer by value keeps the state alive until this function returns, even if the
  // notifier is gone by then.
  static void run(std::shared_ptr<Shared> self) {
    ::pthread_setname_np(::pthread_self(), "fswatch");
    alignas(inotify_event) char buf[kReadBuffer];
    while (!self->stopping.load()) {
      pollfd fds[2] = {{self->inotify_fd, POLLIN, 0}, {self->stop_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        auto failed = std::vector<Notice>{
            std::unexpected(Error::make(std::string(kReadFailed), {}, "waiting for changes failed: " + errno_text(errno)))};
        self->deliver(failed);
        return;
      }
      // Stopping wins over pending changes: whatever is still queued in inotify is not read.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(self->inotify_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        auto failed = std::vector<Notice>{
            std::unexpected(Error::make(std::string(kReadFailed), {}, "reading changes failed: " + errno_text(errno)))};
        self->deliver(failed);
        return;
      }
      auto notices = self->decode(buf, static_cast<std::size_t>(n));
      self->deliver(notices);
    }
  }
};

Notifier::Notifier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Notifier>> Notifier::create(Handler handler) {
  auto shared = std::make_shared<Shared>();
  // The handler must be in place before the thread starts, as the thread reads it without a lock.
  shared->handler = std::move(handler);
  shared->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->inotify_fd < 0)
    return fail(std::string(kCreateFailed), {}, "cannot create a change notifier: " + errno_text(errno));
  shared->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On this and the other failure returns, the shared state's destructor closes whatever was
  // opened so far.
  if (shared->stop_fd < 0)
    return fail(std::string(kCreateFailed), {}, "cannot create a change notifier: " + errno_text(errno));
  try {
    shared->thread = std::thread(&Shared::run, shared);
  } catch (const std::system_error& e) {
    return fail(std::string(kCreateFailed), {}, std::string("cannot start the change notifier: ") + e.what());
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(shared)));
}

Notifier::~Notifier() {
  // Both signals are needed: the flag stops a delivery loop between two notices, and the eventfd
  // wakes a poll that has no timeout. After a join no handler call is running any more.
  shared_->stopping.store(true);
  std::uint64_t one = 1;
  // An eventfd write of 1 fails only when the counter would overflow, which
  // one write never does.
  (void)!::write(shared_->stop_fd, &one, sizeof one);
  // A thread cannot join itself.
  if (shared_->thread.get_id() == std::this_thread::get_id())
    shared_->thread.detach();  // dropped by its own handler: the thread ends on return
  else if (shared_->thread.joinable())
    shared_->thread.join();
}

Result<void> Notifier::watch(const fs::path& path) {
  std::error_code ec;
  // A relative path is resolved now, so a later change of the working directory does not alter the
  // reported paths.
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::unexpected(watch_error(path, ec.message()));
  auto st = fs::status(abs, ec);
  if (ec || !fs::exists(st)) return std::unexpected(watch_error(abs, ec ? ec.message() : errno_text(ENOENT)));
  std::uint32_t mask = kMask;
  if (fs::is_directory(st))
    mask |= IN_ONLYDIR;  // replaced by something else meanwhile: refuse rather than watch that
  else if (!fs::is_regular_file(st))
    return std::unexpected(watch_error(abs, "neither a directory nor a regular file"));

  // Held across both the system call and the map entry. Otherwise the thread could decode a first
  // event before its descriptor is in the map and discard it.
  std::lock_guard lock(shared_->mutex);
  int wd = ::inotify_add_watch(shared_->inotify_fd, abs.c_str(), mask);
  if (wd < 0) {
    // Saved at once, because building the message may overwrite errno.
    int e = errno;
    if (e == ENOSPC) return std::unexpected(watch_error(abs, "the system's limit of watches is reached"));
    return std::unexpected(watch_error(abs, errno_text(e)));
  }
  // inotify returns the same descriptor for an inode already watched, so watching it again under
  // another path replaces the path that later notices carry.
  shared_->watches[wd] = abs;
  return {};
}

}  // namespace platform::fswatch
