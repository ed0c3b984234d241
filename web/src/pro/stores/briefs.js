// Briefs: the day's brief and its context, the week's brief, their generation, acting on a task the
// brief recommends, and the saved history. The views keep what they show and reset it through the
// page's account sweep.
import { defineStore } from 'pinia'
import {
  ClearBriefHistory,
  DeleteBriefHistory,
  GenerateSavedDailyBrief,
  GenerateSavedWeeklyBrief,
  GetBriefHistory,
  GetLatestBrief,
  ListBriefHistory,
  LoadDailyBrief,
  UpdateDailyBriefTask,
} from '../../bindings/proService.js'
import { BriefHistory, BriefHistoryPage, DailyBriefContext } from '../../bridge/models.js'
import { generateBrief } from '../briefs/generation.js'

export const useBriefsStore = defineStore('proBriefs', {
  actions: {
    async dayContext(day) {
      return new DailyBriefContext(await LoadDailyBrief(day))
    },
    // The newest saved brief of a kind, day and language, or null.
    async latest(kind, day, language) {
      const row = await GetLatestBrief(kind, day, language)
      return row ? new BriefHistory(row) : null
    },
    // Resolve to {row} or {error}; see generateBrief.
    generateDaily(key, day, kind, language) {
      return generateBrief(key, [day, kind, language], GenerateSavedDailyBrief)
    },
    generateWeekly(key, statistics, language) {
      return generateBrief(key, [statistics, language], GenerateSavedWeeklyBrief)
    },
    actOnTask(uuid, updatedAt, day, action) {
      return UpdateDailyBriefTask(uuid, updatedAt, day, action)
    },
    async history(query) {
      return new BriefHistoryPage(await ListBriefHistory(query))
    },
    async saved(id) {
      return new BriefHistory(await GetBriefHistory(id))
    },
    remove(ids) {
      return DeleteBriefHistory(ids)
    },
    clear() {
      return ClearBriefHistory()
    },
  },
})
