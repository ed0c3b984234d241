// One parent/child index of the task store, shared by the views that show subtasks.
import { computed, inject, provide } from 'vue'
import { useTodoStore } from '../stores/todo.js'
import { taskIndex } from './list.js'

const KEY = Symbol('taskIndex')

export function provideTaskIndex() {
  const store = useTodoStore()
  const index = computed(() => taskIndex(store.tasks))
  provide(KEY, index)
  return index
}

export function useTaskIndex() {
  return inject(KEY, null) || provideTaskIndex()
}
