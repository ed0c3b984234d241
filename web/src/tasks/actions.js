// Task writes shared by the list, its rows and the details drawer. Each failure leaves the store as
// it was and toasts the mapped text, except that a task found gone leaves the store and is said to
// have been deleted.
import { useI18n } from 'vue-i18n'
import { ElMessageBox } from 'element-plus'
import { useTodoStore } from '../stores/todo.js'
import { localDay } from './dates.js'
import { drawerErrorKey, taskGone } from './errors.js'
import { toast } from './toast.js'

// A write refused because its task no longer exists: the task leaves the list as well. Answers
// whether it did.
export function forgetGone(store, task, err) {
  if (!task || !taskGone(err)) return false
  store.remove(task.id)
  return true
}

// One patch at a time, page-wide; each reads the task's newest revision when its turn comes.
let patchChain = Promise.resolve()

export function useTaskActions() {
  const { t } = useI18n()
  const store = useTodoStore()
  const current = (task) => store.byId(task.id) || task

  async function guarded(task, call, failureKey) {
    try {
      return await call()
    } catch (err) {
      if (forgetGone(store, task, err)) toast(t('toast.taskDeleted'))
      else toast(t(typeof failureKey === 'function' ? failureKey(err) : failureKey))
      return null
    }
  }

  function patch(task, fields) {
    const run = () =>
      guarded(task, () => store.patchIfCurrent(current(task), fields), drawerErrorKey)
    const next = patchChain.then(run)
    patchChain = next.catch(() => {})
    return next
  }

  return {
    patch,
    toggleDone: (task) =>
      guarded(task, () => store.markDone(task), 'toast.completeTaskFailed'),
    saveContent: (task, text) =>
      guarded(task, () => store.updateContent(task, text.trim()), 'toast.editTaskFailed'),
    async remove(task) {
      try {
        await ElMessageBox.confirm(t('todo.deleteConfirm', { content: task.content }), t('todo.deleteTitle'), {
          type: 'warning',
          confirmButtonText: t('common.delete'),
          cancelButtonText: t('common.cancel'),
        })
      } catch {
        return false
      }
      return guarded(task, async () => {
        await store.deleteTask(task)
        return true
      }, 'toast.deleteTaskFailed')
    },
    removeImage: (task, name) =>
      guarded(task, () => store.removeImage(task, name), 'toast.imageRemoveFailed'),
    toggleFocus(task, now = new Date()) {
      const today = localDay(now)
      const fields =
        task.focusDate === today ? { focusDate: '', focusOrder: 0 } : { focusDate: today, focusOrder: now.getTime() }
      return patch(task, fields)
    },
  }
}
