// Feedback to the makers: the form and its attachments are sent in one go.
import { defineStore } from 'pinia'
import { SubmitFeedback, UploadFeedbackAttachment } from '../../bindings/proService.js'
import { sendFeedback } from '../feedback/rules.js'

export const useFeedbackStore = defineStore('proFeedback', {
  actions: {
    send(form, attachments) {
      return sendFeedback({ SubmitFeedback, UploadFeedbackAttachment }, form, attachments)
    },
  },
})
