// The main window's operations as the page uses them: Lite's small window and full screen. Without
// a window (the page in a browser) the bridge only records what was asked.
import * as ops from '../bindings/window.js'

export const LITE_SIZE = Object.freeze({ width: 500, height: 430 })

// The window's state; a failed call reads as no window.
export async function windowState(api = ops) {
  try {
    const s = await api.State()
    return {
      width: Number(s?.width) || 0,
      height: Number(s?.height) || 0,
      fullscreen: s?.fullscreen === true,
      maximised: s?.maximised === true,
      window: s?.window === true,
    }
  } catch {
    return null
  }
}

// Lite's window size: entering remembers the size and sets LITE_SIZE, leaving restores it. Neither
// happens while the window is fullscreen or maximised; resizes run one after another. The size is
// kept in the tab's session storage, as the route Lite goes back to is: a reload in Lite loses the
// page's memory, and the window would otherwise stay at Lite's size for good.
const FULL_SIZE_KEY = 'todo:full-size'

function sessionStore() {
  try {
    return globalThis.sessionStorage ?? null
  } catch {
    return null // storage denied
  }
}

export function createLiteSizer(api = ops, size = LITE_SIZE, storage = sessionStore()) {
  let memory = null // without storage, kept for this page only
  const remembered = {
    get() {
      let v = memory
      try {
        const kept = storage?.getItem(FULL_SIZE_KEY)
        if (kept) v = JSON.parse(kept)
      } catch {
        // unreadable: the page's memory
      }
      return Number(v?.width) > 0 && Number(v?.height) > 0 ? { width: Number(v.width), height: Number(v.height) } : null
    },
    set(v) {
      memory = v
      try {
        if (!storage) return
        if (v) storage.setItem(FULL_SIZE_KEY, JSON.stringify(v))
        else storage.removeItem(FULL_SIZE_KEY)
      } catch {
        // storage denied: the page's memory holds it
      }
    },
  }
  let chain = Promise.resolve()
  const queue = (fn) => {
    chain = chain.then(fn).catch((err) => console.error('window resize failed:', err?.message || err))
    return chain
  }
  const free = (s) => s && !s.fullscreen && !s.maximised
  return {
    enter: () =>
      queue(async () => {
        const s = await windowState(api)
        if (!free(s)) return
        if (!remembered.get()) remembered.set({ width: s.width, height: s.height })
        await api.SetSize(size.width, size.height)
      }),
    leave: () =>
      queue(async () => {
        const back = remembered.get()
        if (!back) return
        remembered.set(null)
        const s = await windowState(api)
        if (!free(s)) return
        await api.SetSize(back.width, back.height)
      }),
  }
}

// F11: the window's own full screen when there is a window, else the document's. Answers true when
// full screen was entered.
export async function toggleFullscreen(api = ops, doc = document) {
  const s = await windowState(api)
  if (s?.window) {
    await api.SetFullscreen(!s.fullscreen)
    return !s.fullscreen
  }
  if (doc.fullscreenElement) {
    await doc.exitFullscreen()
    return false
  }
  await doc.documentElement.requestFullscreen()
  return true
}

// The capture views' hold on the window: hiding and showing go to the app window (in a browser the
// bridge only records them); full screen goes through the page's full-screen API, which the app
// window and a browser both honour.
export const windowApi = {
  hide: () => ops.Hide(),
  show: () => ops.Show(),
  async fullscreen(on) {
    try {
      if (on && !document.fullscreenElement) await document.documentElement.requestFullscreen()
      else if (!on && document.fullscreenElement) await document.exitFullscreen()
    } catch (err) {
      // Without a user gesture the browser refuses; the view works the same in a window.
      console.warn('fullscreen:', err.message)
    }
  },
}
