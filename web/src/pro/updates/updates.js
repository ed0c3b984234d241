// The one update scheduler of the page, shared by the notice and the About panel: it starts when
// the first of them shows and stops when the last goes.
import { reactive } from 'vue'
import * as Update from '../../bindings/update.js'
import { UpdateState } from '../../bridge/models.js'
import { createUpdateScheduler } from './schedule.js'

const view = reactive({ state: new UpdateState({ stage: 'idle' }), dismissed: '', collapsed: false })
let scheduler = null
let users = 0
const onOnline = () => scheduler?.online()
const onWake = () => document.visibilityState !== 'hidden' && scheduler?.wake()

export function useUpdates() {
  if (!scheduler) {
    scheduler = createUpdateScheduler({
      api: Update,
      onChange: ({ state, dismissed }) => {
        if (state.latestVersion !== view.state.latestVersion) view.collapsed = false
        view.state = state
        view.dismissed = dismissed
      },
    })
  }
  return { view, scheduler }
}

export function startUpdates() {
  const { scheduler: s } = useUpdates()
  if (users++ === 0) {
    s.start()
    window.addEventListener('online', onOnline)
    window.addEventListener('focus', onWake)
    document.addEventListener('visibilitychange', onWake)
  }
  return () => {
    if (--users > 0) return
    s.stop()
    window.removeEventListener('online', onOnline)
    window.removeEventListener('focus', onWake)
    document.removeEventListener('visibilitychange', onWake)
  }
}
