// The account refresher's schedule: while signed in, visible and online, the account is refreshed
// every 5 minutes, sooner again after failures; signed out, waking the page tries to resume a
// browser sign-in that was under way.

export const REFRESH_MS = 300_000
export const GUARD_MS = 2000

// The wait after `failures` failed refreshes in a row.
export function refreshDelay(failures) {
  if (failures <= 0) return REFRESH_MS
  return Math.min(REFRESH_MS, 30_000 * 2 ** Math.min(failures, 4))
}

const systemClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
}

// api: RefreshAccount, ResumeBrowserLogin. env: online() and visible(). onResumeFailed(err) hears
// a failed resume.
export function createRefresher({ api, env, clock = systemClock, onResumeFailed = () => {} }) {
  let account = { loggedIn: false }
  let failures = 0
  let last = -Infinity
  let timer = null
  let busy = false

  const active = () => account.loggedIn && env.online() && env.visible()

  function stopTimer() {
    clock.clearTimeout(timer)
    timer = null
  }
  function plan() {
    stopTimer()
    if (active()) timer = clock.setTimeout(() => refresh(), refreshDelay(failures))
  }

  async function refresh() {
    if (!active() || busy || clock.now() - last < GUARD_MS) return plan()
    busy = true
    last = clock.now()
    stopTimer()
    try {
      await api.RefreshAccount()
      failures = 0
    } catch {
      failures++
    } finally {
      busy = false
    }
    plan()
  }

  async function resume() {
    try {
      await api.ResumeBrowserLogin()
    } catch (err) {
      onResumeFailed(err)
    }
  }

  return {
    // A new account state: a change of user or device refreshes at once.
    setAccount(next) {
      const changed = next.userId !== account.userId || next.deviceId !== account.deviceId
      account = next || { loggedIn: false }
      if (account.loggedIn && changed) refresh()
      else plan()
    },
    // Focus, "online" and a visible page.
    wake() {
      if (!env.online() || !env.visible()) return stopTimer()
      if (account.loggedIn) refresh()
      else resume()
    },
    // "offline" and a hidden page.
    sleep: stopTimer,
    requested: () => refresh(),
    stop: stopTimer,
    failures: () => failures,
  }
}
