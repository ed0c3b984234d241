import { defineStore } from 'pinia'
import { GetTodos } from '../bindings/controller.js'

// The loaded tasks and the task list's search text. A view may attach its own loader, which
// fetchTasks then calls instead of the default.
export const useTodoStore = defineStore('todo', {
  state: () => ({ tasks: [], searchQuery: '', loader: null }),
  actions: {
    setLoader(loader) {
      this.loader = loader
    },
    async fetchTasks() {
      const tasks = await (this.loader ? this.loader() : GetTodos())
      this.tasks = tasks
      return tasks
    },
  },
})
