// Generations of saved briefs for the whole page: a request whose outcome stayed open is repeated,
// with the same id and arguments, by the next generation of the same brief, also from another view.
import { GENERATE_DEADLINE_MS, requestKeeper, withDeadline } from './rules.js'

const requests = requestKeeper()

// Sends `send(requestId, ...args)` for the brief named by `key`; resolves to {row} or {error}.
export async function generateBrief(key, args, send) {
  const request = requests.begin(key, args)
  try {
    const row = await withDeadline(send(request.id, ...request.args), GENERATE_DEADLINE_MS)
    requests.settle(key, request, null)
    return { row }
  } catch (error) {
    requests.settle(key, request, error)
    return { error }
  }
}

// Whether the brief named by `key` has a generation whose outcome is still open.
export const generationOpen = (key) => requests.isOpen(key)
