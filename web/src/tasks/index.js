// One parent/child index of the task store, shared by the views that show subtasks.
import { computed, inject, provide } from 'vue'
import { useTodoStore } from '../stores/todo.js'
import { createTaskIndexer } from './list.js'

const KEY = Symbol('taskIndex')

export function provideTaskIndex() {
  const store = useTodoStore()
  // Kept up by difference: a page appended or a task replaced costs that much, not the list.
  const indexer = createTaskIndexer()
  const index = computed(() => indexer.update(store.tasks))
  provide(KEY, index)
  return index
}

export function useTaskIndex() {
  return inject(KEY, null) || provideTaskIndex()
}
