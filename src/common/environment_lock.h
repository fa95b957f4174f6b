#pragma once
// The process environment is read and changed from many threads: the boot sets variables for the
// core while background tasks already look variables up. On Windows the environment calls take a
// lock of their own; POSIX getenv, setenv and environ do not, and a setenv that moves the
// environment crashes a getenv walking it. Every reader there holds this lock shared, every
// writer exclusively.
#include <shared_mutex>

namespace tavrix {

std::shared_mutex& environmentLock();

}  // namespace tavrix
