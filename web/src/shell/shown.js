// The page shown again after another tab or window had it hidden or held the focus: what it shows
// may have been changed there meanwhile, so the views read it again.
import { onBeforeUnmount, onMounted } from 'vue'

// Calls `fn` once each time the page comes back (visible again, or the window focused again after
// it lost the focus); a tab switch that brings both counts once. Returns the function that stops.
export function onShownAgain(fn, win = window, doc = document) {
  let away = doc.visibilityState === 'hidden'
  const leave = () => (away = true)
  const back = () => {
    if (!away || doc.visibilityState === 'hidden') return
    away = false
    fn()
  }
  const onVisibility = () => (doc.visibilityState === 'hidden' ? leave() : back())
  win.addEventListener('blur', leave)
  win.addEventListener('focus', back)
  doc.addEventListener('visibilitychange', onVisibility)
  return () => {
    win.removeEventListener('blur', leave)
    win.removeEventListener('focus', back)
    doc.removeEventListener('visibilitychange', onVisibility)
  }
}

// The same for as long as the calling component is mounted.
export function useShownAgain(fn) {
  let stop = null
  onMounted(() => (stop = onShownAgain(fn)))
  onBeforeUnmount(() => stop?.())
}
