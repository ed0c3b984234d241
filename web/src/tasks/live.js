// A task row mounts its pickers and menus (popovers, dropdowns: dozens of components each) only
// once it is first pointed at, focused or clicked, so that a page of rows paints at the cost of
// their text. Outside a row they are always live.
import { computed, inject, nextTick, provide, ref } from 'vue'

const KEY = Symbol('rowLive')
// What a row renders plainly until it is live, in the same order either way.
const TRIGGERS = '.picker-trigger, .act-more-button'

export function useLive() {
  const row = inject(KEY, null)
  return computed(() => !row || row.value)
}

// For the row: `wake` on pointer; `wakeOnFocus` moves a focus that landed on a plain trigger to
// the live one that replaces it, and `wakeOnClick` (capture) hands it such a click.
export function provideRowLive(rowEl) {
  const live = ref(false)
  provide(KEY, live)
  const wake = () => {
    live.value = true
  }
  // Wakes the row and answers the live trigger at the place of the plain one holding `target`.
  async function liveTrigger(target) {
    const at = [...rowEl.value.querySelectorAll(TRIGGERS)].findIndex((el) => el.contains(target))
    live.value = true
    if (at < 0) return null
    await nextTick()
    return rowEl.value?.querySelectorAll(TRIGGERS)[at] || null
  }
  async function wakeOnFocus(event) {
    if (live.value) return
    const el = await liveTrigger(event.target)
    const button = el && (el.matches('button') ? el : el.querySelector('button'))
    if (button && document.activeElement !== button) button.focus()
  }
  async function wakeOnClick(event) {
    if (live.value) return
    if ([...rowEl.value.querySelectorAll(TRIGGERS)].some((el) => el.contains(event.target))) event.stopPropagation()
    const el = await liveTrigger(event.target)
    if (!el) return
    // Vue drops an event stamped in the same millisecond its listener was attached: the live
    // trigger's handler is that fresh, so hand it the click a tick later.
    await new Promise((r) => setTimeout(r, 1))
    el.click()
  }
  return { live, wake, wakeOnFocus, wakeOnClick }
}
