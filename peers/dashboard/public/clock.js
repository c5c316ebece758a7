// The page's clock: a monotonic time in milliseconds, the wall clock (for times shown to the user)
// and one-shot timers. Everything that waits or
// counts down takes one, so that node --test can drive it with a fake.

export const realClock = Object.freeze({
  now: () => performance.now(),
  wallNow: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
});
