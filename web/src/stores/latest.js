// Only the newest answer counts: a request takes a ticket with `next()` and, when its answer
// arrives, applies it only while the ticket is still live. A newer `next()` or a `drop()` (the view
// went away, the account changed) makes every older ticket stale. `current()` hands out a ticket
// for the request already running, for work that must end with it without overtaking it.
export function newest() {
  let last = 0
  const ticket = (mine) => () => mine === last
  return {
    next: () => ticket(++last),
    current: () => ticket(last),
    drop() {
      last++
    },
  }
}
