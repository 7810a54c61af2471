// RAII holders for the resources the library and the program take:
// descriptors, stdio streams, directories, heap blocks and rollback steps.
// Every holder is move-only, exposes get(), a [[nodiscard]] release() and a
// reset(); releasing a resource never changes errno.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

/// Keeps errno across a cleanup call.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

/// Generic holder: Traits::Invalid() is the empty value, Traits::Close(v) releases it.
template <typename T, typename Traits>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T value) : value_(value) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle &&other) noexcept : value_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    T get() const { return value_; }
    bool valid() const { return value_ != Traits::Invalid(); }
    explicit operator bool() const { return valid(); }
    [[nodiscard]] T release() { return std::exchange(value_, Traits::Invalid()); }
    void reset(T value = Traits::Invalid()) {
        T old = std::exchange(value_, value);
        if (old != Traits::Invalid()) {
            ErrnoKeeper keep;
            Traits::Close(old);
        }
    }

private:
    T value_ = Traits::Invalid();
};

struct FdTraits {
    static int Invalid() { return -1; }
    static void Close(int fd) { ::close(fd); }
};
struct FileTraits {
    static FILE *Invalid() { return nullptr; }
    static void Close(FILE *f) { ::fclose(f); }
};
struct DirTraits {
    static DIR *Invalid() { return nullptr; }
    static void Close(DIR *d) { ::closedir(d); }
};

/// A file descriptor; no implicit conversion to int.
using UniqueFd = UniqueHandle<int, FdTraits>;
/// A stdio stream closed with fclose.
using UniqueFile = UniqueHandle<FILE *, FileTraits>;
/// A directory stream closed with closedir.
using UniqueDir = UniqueHandle<DIR *, DirTraits>;

/// A malloc'ed block released with free.
template <typename T>
struct HeapTraits {
    static T *Invalid() { return nullptr; }
    static void Close(T *p) { ::free(p); }
};
template <typename T>
using UniqueHeap = UniqueHandle<T *, HeapTraits<T>>;

/// Runs a callable when the scope ends unless dismissed: for rollback steps.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ~ScopeExit() {
        if (active_) {
            ErrnoKeeper keep;
            fn_();
        }
    }
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    void dismiss() { active_ = false; }

private:
    F fn_;
    bool active_ = true;
};
