import { defineStore } from 'pinia'
import {
  AppendTaskMaterial,
  CompleteParentAfterSubtasks,
  GetTaskChildContext,
  SetSubtaskState,
} from '../bindings/controller.js'
import { useTodoStore } from './todo.js'

// Writes to a task's subtasks and materials. Subtask answers go into the task store; a material's
// answer goes back to the details drawer, which decides whether its form takes it.
export const useTaskPartsStore = defineStore('taskParts', {
  actions: {
    async setSubtaskState(child, state) {
      return useTodoStore().upsert(await SetSubtaskState(child.uuid, child.updatedAt, state))
    },
    // Completes the parent against the subtasks as the backend sees them now.
    async completeParent(parent) {
      const ctx = await GetTaskChildContext(parent.uuid)
      return useTodoStore().upsert(await CompleteParentAfterSubtasks(parent.uuid, ctx?.snapshot || ''))
    },
    appendMaterial(task, material) {
      return AppendTaskMaterial(task.uuid, task.updatedAt, material)
    },
  },
})
