// The banner of due reminders: shown for 12 seconds after the latest "todo:reminders-due".
import { reactive } from 'vue'

export const BANNER_MS = 12000

export function createReminderBanner(ms = BANNER_MS) {
  const state = reactive({ visible: false, count: 0, missed: false })
  let handle = null
  const hide = () => {
    clearTimeout(handle)
    handle = null
    state.visible = false
  }
  return {
    state,
    // A new event restarts the 12 seconds.
    show({ count, missed } = {}) {
      clearTimeout(handle)
      state.count = Math.max(0, Number(count) || 0)
      state.missed = missed === true
      state.visible = true
      handle = setTimeout(hide, ms)
    },
    hide,
  }
}
