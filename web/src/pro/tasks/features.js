// The assistant's task features as preview dialogs: what each asks for and how it is adopted.
// Every adoption reloads the tasks.
import { shallowRef } from 'vue'
import {
  AdoptCaptureBatch,
  AdoptImageTask,
  AdoptMaterialTasks,
  AdoptTaskBreakdown,
  AdoptTaskSuggestion,
  PreviewCapture,
  PreviewImageTasks,
  PreviewMaterialTasks,
  PreviewTaskAction,
  PreviewTaskBreakdown,
} from '../../bindings/proService.js'
import { useTodoStore } from '../../stores/todo.js'
import { identityOf, useAccountStore } from '../stores/account.js'
import { breakdownImages, prepareAttachment, prepareUrl } from './images.js'
import { createPreviewSession } from './session.js'

// The one open preview dialog: {session, title, subject, kind, words}, shown by the preview host;
// `words` names the adopt buttons' texts where adopting does not add a task.
export const openDialog = shallowRef(null)

const ADD_WORDS = { adopt: 'taskAI.adopt', adoptAll: 'taskAI.adoptAll', adopted: 'taskAI.adopted' }

function reloadTasks() {
  useTodoStore()
    .tasksChanged()
    .catch((err) => console.warn('tasks reload:', err?.message || err))
}

// Opens a dialog for `feature` (see createPreviewSession) and sends its request.
export function openPreview({ title, subject = '', kind, words = {}, ...feature }) {
  openDialog.value?.session.close()
  const session = createPreviewSession({
    ...feature,
    identity: identityOf(useAccountStore().account),
    adopted: (ids) => {
      reloadTasks()
      feature.adopted?.(ids)
    },
    closed: () => {
      if (openDialog.value?.session === session) openDialog.value = null
      feature.closed?.()
    },
  })
  openDialog.value = { session, title, subject, kind, words: { ...ADD_WORDS, ...words } }
  session.start()
  return session
}

export const breakDown = (task) =>
  openPreview({
    kind: 'breakdown',
    title: 'breakdownAI.title',
    subject: task.content,
    key: `breakdown:${task.uuid}:${task.updatedAt}`,
    modes: ['task_breakdown'],
    batch: true,
    load: async () => PreviewTaskBreakdown(task.uuid, await breakdownImages(task)),
    adoptBatch: (id, selections, reopen) => AdoptTaskBreakdown(id, selections, reopen),
    adopted: (ids) => window.dispatchEvent(new CustomEvent('todo:subtasks-added', { detail: { uuid: task.uuid, ids } })),
  })

export const rewrite = (task) =>
  openPreview({
    kind: 'rewrite',
    title: 'taskAI.rewriteTitle',
    subject: task.content,
    key: `rewrite:${task.uuid}:${task.updatedAt}`,
    modes: ['rewrite'],
    // Adopting a rewrite replaces the task's title.
    words: { adopt: 'taskAI.replace', adoptAll: 'taskAI.replaceTitle', adopted: 'taskAI.replaced' },
    load: () => PreviewTaskAction(task.id, 'rewrite'),
    adoptOne: (id, index) => AdoptTaskSuggestion(id, index),
  })

// Notes typed into the quick capture; `adopted` hears the new task ids.
export const capture = (text, adopted) =>
  openPreview({
    kind: 'capture',
    title: 'captureAI.title',
    key: `capture:${text.trim()}`,
    modes: ['capture'],
    batch: true,
    editable: true,
    load: () => PreviewCapture(text),
    adoptBatch: (id, selections) => AdoptCaptureBatch(id, selections, ''),
    adopted,
  })

// An image as the user gave it (a data URL), its tasks going into `projectUuid` ("" for none).
export const imageTasks = (source, projectUuid = '') =>
  openPreview({
    kind: 'image',
    title: 'taskAI.imageTitle',
    key: `image:${source.length}:${source.slice(-96)}:${projectUuid}`,
    modes: ['image_capture'],
    confirmState: true,
    load: async () => PreviewImageTasks(source, await prepareUrl(source)),
    adoptOne: (id, index, draft) => AdoptImageTask(id, index, draft, projectUuid),
  })

// A saved material of a task: its first image, prepared, goes with its text.
export const materialTasks = (task, material) =>
  openPreview({
    kind: 'material',
    title: 'materialAI.title',
    subject: task.content,
    key: `material:${task.uuid}:${material.id}:${task.updatedAt}`,
    modes: ['material'],
    batch: true,
    confirmState: true,
    load: async () => {
      const [first] = material.images || []
      return PreviewMaterialTasks(task.uuid, material.id, first ? await prepareAttachment(first) : '')
    },
    adoptBatch: (id, selections, reopen) => AdoptMaterialTasks(id, selections, reopen),
  })
