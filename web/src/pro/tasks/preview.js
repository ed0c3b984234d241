// Reads a preview answer. A malformed one is refused as a whole with "taskAI.badPreview", so the
// dialog shows a message instead of rows it cannot adopt.
import { TaskPreview } from '../../bridge/models.js'

export class PreviewShapeError extends Error {
  constructor(detail) {
    super(`taskAI.badPreview: ${detail}`)
    this.key = 'taskAI.badPreview'
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)
const optional = (v, type) => v === undefined || v === null || typeof v === type

function checkDraft(d, i) {
  if (!isObject(d)) throw new PreviewShapeError(`suggestion ${i} is not an object`)
  if (typeof d.content !== 'string') throw new PreviewShapeError(`suggestion ${i} has no text`)
  for (const name of ['dueDate', 'due', 'sourceState'])
    if (!optional(d[name], 'string')) throw new PreviewShapeError(`suggestion ${i}: ${name} is not a text`)
  if (d.priority !== undefined && ![0, 1, 2].includes(d.priority)) throw new PreviewShapeError(`suggestion ${i}: bad priority`)
}

// The preview as a record, or a PreviewShapeError; `modes` lists the modes the dialog expects.
export function readPreview(raw, modes) {
  if (!isObject(raw)) throw new PreviewShapeError('not an object')
  if (typeof raw.id !== 'string' || !/^[0-9a-f]{32}$/.test(raw.id)) throw new PreviewShapeError('bad id')
  if (typeof raw.mode !== 'string' || !modes.includes(raw.mode)) throw new PreviewShapeError(`unexpected mode ${JSON.stringify(raw.mode)}`)
  if (!Array.isArray(raw.suggestions)) throw new PreviewShapeError('suggestions are not a list')
  raw.suggestions.forEach(checkDraft)
  return new TaskPreview(raw)
}

// The task ids a batch adoption answers.
export function readIds(raw) {
  if (!Array.isArray(raw) || !raw.every((id) => Number.isSafeInteger(id) && id > 0)) throw new PreviewShapeError('bad task ids')
  return raw
}
