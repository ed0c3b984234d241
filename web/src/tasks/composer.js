// Rules of the composer and of image input that need no framework.

export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif']
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024

// null when the file is acceptable, else the key of the message to show.
export function imageProblem(file) {
  if (!file || !IMAGE_TYPES.includes(file.type)) return 'todo.imageUnsupported'
  if (file.size > MAX_IMAGE_BYTES) return 'todo.imageTooLarge'
  return null
}

// Enter submits; with Shift, Ctrl, Alt or Meta, or during an input-method composition, it does not.
export function isSubmitKey(event) {
  if (event.key !== 'Enter') return false
  if (event.isComposing || event.keyCode === 229) return false
  return !(event.shiftKey || event.ctrlKey || event.altKey || event.metaKey)
}

export function draftIsEmpty(d) {
  return (
    !String(d.content || '').trim() &&
    !(d.pendingImages || []).length &&
    !d.plannedDate &&
    !d.due &&
    !d.dueDate &&
    !d.priority &&
    !d.reminder
  )
}

// The AddTodo draft: trimmed content and only the planning fields that are set.
export function addTodoDraft(d, images = []) {
  const draft = { content: String(d.content || '').trim() }
  if (d.plannedDate) draft.plannedDate = d.plannedDate
  if (d.due) draft.due = d.due
  if (d.dueDate) draft.dueDate = d.dueDate
  if (d.priority) draft.priority = d.priority
  if (d.reminder) draft.reminder = d.reminder
  if (d.projectUuid) draft.projectUuid = d.projectUuid
  if (images.length) draft.images = images
  return draft
}

// Handlers that hand the files of a picker, a drop or a paste to `take`; a paste's text goes into
// the field as usual.
export function fileInput(take) {
  return {
    onPick(e) {
      take([...(e.target.files || [])])
      e.target.value = ''
    },
    onDrop: (e) => take([...(e.dataTransfer?.files || [])]),
    onPaste(e) {
      const files = [...(e.clipboardData?.files || [])]
      if (files.length) take(files)
    },
  }
}

// Reads a file as a data URL.
export function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error || new Error('read failed'))
    reader.readAsDataURL(file)
  })
}

// Events of the backend carry their payload as it is or inside `data`; `key` is a member the
// payload itself has.
export function eventPayload(d, key) {
  if (d && typeof d === 'object' && !(key in d) && d.data && typeof d.data === 'object') return d.data
  return d
}

let keySeq = 0
export function imageKey() {
  keySeq += 1
  return `img-${Date.now()}-${keySeq}`
}
