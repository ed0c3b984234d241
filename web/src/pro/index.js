// The extension's side of the page, registered with the shell through registerExtension: one
// Pinia store per domain (stores/), each owning its calls and events.
import { defineAsyncComponent, defineComponent, h, markRaw, ref, watchEffect } from 'vue'
import { ChatLineSquare, EditPen } from '@element-plus/icons-vue'
import { useFocusStore } from './stores/focus.js'
import AccountMenu from './components/AccountMenu.vue'
import AccountRefresher from './components/AccountRefresher.vue'
import AssistantButton from './components/AssistantButton.vue'
import UpdatePanel from './components/UpdatePanel.vue'
import { accountAppearance } from './settings/appearance.js'
import en from './i18n/en.js'
import zh from './i18n/zh.js'
import syncMessages from './i18n/sync.js'
import statisticsMessages from './i18n/statistics.js'
import briefMessages from './i18n/briefs.js'
import SyncBadge from './components/sync/SyncBadge.vue'
import voiceMessages from './i18n/voice.js'
import ProjectAnalysis from './components/ProjectAnalysis.vue'
import VoiceInput, { voiceBusy } from './components/VoiceInput.vue'
import taskAiMessages from './i18n/taskai.js'
import failureMessages from './i18n/failures.js'
import TaskAiActions from './components/tasks/TaskAiActions.vue'
import MaterialAiAction from './components/tasks/MaterialAiAction.vue'
import ImageTaskAction from './components/tasks/ImageTaskAction.vue'
import { mergeMessages } from '../shell/startup.js'
import { assistantPanel } from './chat/panel.js'
import { openDialog } from './tasks/features.js'

// Parts that show nothing until asked for (the assistant's panel, the previews' dialog) or belong
// to a view loaded later: their code comes after the first screen's.
const later = (load) => markRaw(defineAsyncComponent(load))
// A panel that stays empty until first asked for (`asked()` true), then is loaded and mounted for good.
const whenAsked = (asked, load) => {
  const Panel = defineAsyncComponent(load)
  return markRaw(
    defineComponent({
      setup() {
        const once = ref(false)
        watchEffect(() => {
          if (asked()) once.value = true
        })
        return () => (once.value ? h(Panel) : null)
      },
    }),
  )
}

export const proExtension = {
  routes: [
    { path: '/pro-settings', name: 'ProSettings', component: () => import('./views/ProSettings.vue') },
    { path: '/feedback', name: 'Feedback', component: () => import('./views/Feedback.vue') },
    { path: '/statistics', name: 'Statistics', component: () => import('./views/Statistics.vue') },
    { path: '/capture', name: 'QuickCapture', component: () => import('./components/tasks/QuickCapture.vue') },
  ],
  menuItems: [
    { key: 'pro.menuCapture', icon: markRaw(EditPen), path: '/capture' },
    { key: 'pro.menuFeedback', icon: markRaw(ChatLineSquare), path: '/feedback' },
  ],
  menuFooter: markRaw(AccountMenu),
  // At the end of the navigation bar: the assistant's button, which opens its panel.
  navbarItems: [markRaw(AssistantButton)],
  // Mounted once beside the router view, in this order (the focus tracker runs through trackTimer).
  panels: [
    whenAsked(() => assistantPanel.open, () => import('./components/AssistantPanel.vue')),
    markRaw(SyncBadge),
    markRaw(UpdatePanel),
    markRaw(AccountRefresher),
    whenAsked(() => !!openDialog.value, () => import('./components/tasks/PreviewHost.vue')),
  ],
  aboutPanel: later(() => import('./components/UpdateAbout.vue')),
  settingsPanel: later(() => import('./components/GeneralSettings.vue')),
  appearanceDriver: (base) => accountAppearance(base),
  i18n: [syncMessages, statisticsMessages, briefMessages, voiceMessages, taskAiMessages, failureMessages].reduce(mergeMessages, { en, zh }),
  // Daily focus's brief of the day, loaded with that view.
  dailyBriefPanel: later(() => import('./components/briefs/DailyBriefPanel.vue')),
  // The project header's analysis, and dictation in the task inputs (`busy` holds their submit).
  projectActions: [markRaw(ProjectAnalysis)],
  voiceInput: Object.assign(markRaw(VoiceInput), { busy: voiceBusy }),
  // The assistant's task features: row actions, material actions, images of the composer and the
  // screenshot page.
  taskActions: [markRaw(TaskAiActions)],
  materialActions: [markRaw(MaterialAiAction)],
  imageTaskActions: markRaw(ImageTaskAction),
  screenshotActions: markRaw(ImageTaskAction),
  // The backend's focus timer drives the shell's timer store; returns the tracker to stop.
  trackTimer: (deps) => useFocusStore().track(deps),
}
