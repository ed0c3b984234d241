import { describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref } from 'vue'
import { provideRowLive, useLive } from '../src/tasks/live.js'

// A row with one picker whose trigger is a plain copy until the row is live, as a task row's; the
// live picker opens on a click on its trigger, as a popover does on its reference.
function mountRow() {
  const opened = []
  const Picker = defineComponent({
    setup() {
      const live = useLive()
      return () =>
        live.value
          ? h('span', { class: 'picker-trigger live', onClick: () => opened.push('picker') }, [h('button', { class: 'pick' }, 'pick')])
          : h('span', { class: 'picker-trigger' }, [h('button', { class: 'pick' }, 'pick')])
    },
  })
  const Row = defineComponent({
    setup() {
      const rowEl = ref(null)
      const { wakeOnFocus, wakeOnClick } = provideRowLive(rowEl)
      return () =>
        h('article', { ref: rowEl, onFocusin: wakeOnFocus, onClickCapture: wakeOnClick }, [
          h('button', { class: 'check', onClick: () => opened.push('check') }, 'done'),
          h(Picker),
        ])
    },
  })
  const root = document.createElement('div')
  document.body.append(root)
  const app = createApp(Row)
  app.mount(root)
  return { root, opened, unmount: () => (app.unmount(), root.remove()) }
}

// The row wakes over promises and hands a click on a timer: wait for what should follow (or at
// most a second) rather than for a fixed number of ticks.
const settle = async (done) => {
  await nextTick()
  for (let i = 0; i < 200 && !done(); i++) await new Promise((r) => setTimeout(r, 5))
}

describe('row pickers made live on first use', () => {
  it('a click on the plain trigger opens the live one, once; other clicks pass unchanged', async () => {
    const { root, opened, unmount } = mountRow()
    root.querySelector('.pick').click()
    await settle(() => opened.length > 0)
    expect(opened).toEqual(['picker'])
    expect(root.querySelector('.picker-trigger.live')).not.toBeNull()
    root.querySelector('.check').click()
    expect(opened).toEqual(['picker', 'check'])
    unmount()
  })

  it('focus on the plain trigger moves to the live one', async () => {
    const { root, unmount } = mountRow()
    root.querySelector('.pick').focus()
    await settle(() => document.activeElement?.closest('.picker-trigger.live'))
    const live = root.querySelector('.picker-trigger.live .pick')
    expect(live).not.toBeNull()
    expect(document.activeElement).toBe(live)
    unmount()
  })

  it('a click elsewhere in the row wakes it and still lands', async () => {
    const { root, opened, unmount } = mountRow()
    root.querySelector('.check').click()
    await settle(() => root.querySelector('.picker-trigger.live'))
    expect(opened).toEqual(['check'])
    expect(root.querySelector('.picker-trigger.live')).not.toBeNull()
    unmount()
  })
})
