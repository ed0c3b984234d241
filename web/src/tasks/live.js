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

// For the row: `wake` on pointer or focus; `wakeOnClick` (capture) also hands a click that landed
// on a plain trigger to the live one that replaces it.
export function provideRowLive(rowEl) {
  const live = ref(false)
  provide(KEY, live)
  const wake = () => {
    live.value = true
  }
  async function wakeOnClick(event) {
    if (live.value) return
    const at = [...rowEl.value.querySelectorAll(TRIGGERS)].findIndex((el) => el.contains(event.target))
    live.value = true
    if (at < 0) return
    event.stopPropagation()
    await nextTick()
    rowEl.value?.querySelectorAll(TRIGGERS)[at]?.click()
  }
  return { live, wake, wakeOnClick }
}
