// The request journal of a conversation: its rows, and asking the provider about one whose outcome
// is not confirmed.
import { defineStore } from 'pinia'
import { GetAIRequests, QueryAIRequest } from '../../bindings/proService.js'
import { journalRow } from '../chat/delivery.js'

export const useJournalStore = defineStore('proJournal', {
  actions: {
    async rows(conversationId) {
      const list = await GetAIRequests(conversationId)
      return (Array.isArray(list) ? list : []).map(journalRow)
    },
    // The row as the answer gives it, or null for an answer that is none.
    async query(reference) {
      const answer = await QueryAIRequest(reference)
      return answer && typeof answer === 'object' ? journalRow(answer) : null
    },
  },
})
