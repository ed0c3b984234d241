// The "today" clock of task views: re-read every 30 seconds while a view uses it.
import { getCurrentScope, onScopeDispose, ref } from 'vue'

const now = ref(new Date())
let users = 0
let timer = null

export function useNow() {
  if (getCurrentScope()) {
    if (users++ === 0) {
      now.value = new Date()
      timer = setInterval(() => (now.value = new Date()), 30000)
    }
    onScopeDispose(() => {
      if (--users === 0) clearInterval(timer)
    })
  }
  return now
}
