// The bound backend methods the page calls, per service. `by` is how the page addresses the method
// ("id": the numeric method id, "name": the qualified name); `result` names the record of
// src/bridge/models.js the answer is wrapped in ("[Task]" for a list); `shared` methods answer every
// caller from the one call in flight. Run `npm run gen:bindings` after a change; src/bindings/ is
// generated from this file.

const id = (result) => ({ by: 'id', result })
const name = (result) => ({ by: 'name', result })
const sharedByName = () => ({ by: 'name', shared: true })

export const bindings = [
  {
    file: 'app.js',
    type: 'taskdeck/app.App',
    methods: {
      GetTaskNotificationStatus: sharedByName(),
      RequestTaskNotificationAccess: sharedByName(),
      OpenTaskNotificationSettings: name(),
      GetFolderPath: id(),
      PreviewFile: id(),
      NotifySystem: id(),
    },
  },
  {
    file: 'controller.js',
    type: 'taskdeck/controller.Controller',
    methods: {
      GetTodos: name('[Task]'),
      GetActiveTodos: name('[Task]'),
      GetActiveTodoPage: name(),
      GetCompletedTodoPage: name(),
      GetArchivedTodoPage: name(),
      GetLiteInboxTasks: name('[Task]'),
      AddTodo: name('Task'),
      UpdateTodo: name('Task'),
      DeleteTodo: name(),
      MarkDone: name('Task'),
      SetTodoStatus: name('Task'),
      PatchTodoIfCurrent: name('Task'),
      SaveTodoImage: name(),
      RemoveTodoImage: name('Task'),
      RemoveImage: name(),
      GetProjects: name(),
      CreateProject: name(),
      UpdateProject: name(),
      SetProjectState: name(),
      MoveTodos: name(),
      UndoTodoMove: name(),
      ArchiveTodos: name(),
      ArchiveCompletedTodoScope: name(),
      RestoreArchivedTodos: name(),
      PrepareArchivedTodoDeletion: name(),
      DeleteArchivedTodos: name(),
      GetTaskChildContext: name(),
      SetSubtaskState: name(),
      CompleteParentAfterSubtasks: name(),
      GetMaterialTargets: name(),
      GetMaterialTask: name('Task'),
      AppendTaskMaterial: name('Task'),
      GetDailyFocusTasks: name('[Task]'),
      ReorderDailyFocus: name('[Task]'),
      GetReminderPreferences: name(),
      SetReminderPreferences: name(),
      GetDueTaskReminders: name(),
      UpdateDueTaskReminder: name(),
      GetReminderTask: name('Task'),
      GetDesktopNote: name(),
      GetDesktopNoteIDs: name(),
      PinDesktopNote: name(),
      UnpinDesktopNote: name(),
      CompleteDesktopNote: name(),
      OpenDesktopNoteDetails: name(),
      GetExplorerRoot: name(),
      OpenExplorerRoot: name(),
      ListExplorerFolder: name(),
      CaptureScreenshot: id(),
      CaptureScreenshotRegion: id(),
      DownloadImg: id(),
      OpenDirectory: id(),
      GetShortcuts: id(),
      UpdateShortcut: id(),
    },
  },
  {
    // The main window's operations, which the desktop framework binds beside the services.
    file: 'window.js',
    type: 'kyv/desktop.Window',
    methods: {
      State: name(),
      SetSize: name(),
      SetFullscreen: name(),
      Hide: name(),
      Show: name(),
      OpenURL: name(),
    },
  },
  {
    file: 'update.js',
    type: 'taskdeck-pro/pro/update.Service',
    methods: {
      GetState: name('UpdateState'),
      CheckForUpdates: name(),
      StartDownload: name(),
      CancelDownload: name(),
      InstallUpdate: name(),
    },
  },
  {
    file: 'proService.js',
    type: 'taskdeck-pro/pro/service.ProService',
    methods: Object.fromEntries(
      [
        // account
        'GetState', 'AccountState', 'RefreshAccount', 'BrowserLogin', 'ResumeBrowserLogin', 'Logout',
        'OpenAccountCenter', 'GetAppearancePreference', 'SaveAppearancePreference',
        // network and launch statistic
        'GetNetworkConfig', 'SaveNetworkConfig', 'LaunchStatisticsEnabled', 'SetLaunchStatistics',
        // feedback
        'SubmitFeedback', 'UploadFeedbackAttachment',
        // focus timer
        'StartFocusTimer', 'ControlFocusTimer', 'GetFocusTimerState', 'GetFocusTaskChoices',
        'GetAccountFocusRecords',
        // statistics
        'GetAccountStatisticsTodos', 'GetStatisticsTodo', 'UpdateStatisticsTodo',
        // cloud sync
        'SyncSettingsState', 'SyncNow', 'ResetSync', 'CompleteSyncEnable', 'DisableSync',
        'SyncConflictCopies', 'GetSyncConflict', 'IgnoreSyncConflict', 'RestoreSyncConflict',
        // assistant
        'GetConfig', 'SaveConfig', 'TestConnection', 'GetModelCatalog', 'GetHostedModels',
        'GetHostedCredits', 'GetConversations', 'GetMessages', 'SendChatRequest', 'StopChatRequest',
        'GetChatSubmission', 'DeleteConversations', 'GetAIRequests', 'QueryAIRequest', 'GetAIPrivacy',
        'AcceptAIPrivacy', 'RevokeAIPrivacy',
        // task from text
        'CreateTodo',
        // assistant task features
        'AdoptTaskSuggestion', 'PreviewTaskAction', 'PreviewTaskBreakdown', 'AdoptTaskBreakdown',
        'PreviewImageTasks', 'AdoptImageTask', 'PreviewMaterialTasks', 'AdoptMaterialTasks',
        'PreviewCapture', 'AdoptCaptureBatch', 'AdoptCaptureSuggestion', 'StartProjectAnalysis',
        'GetProjectAnalysis', 'CancelProjectAnalysis', 'LoadDailyBrief', 'GenerateSavedDailyBrief',
        'GenerateSavedWeeklyBrief', 'UpdateDailyBriefTask', 'GetLatestBrief', 'ListBriefHistory',
        'GetBriefHistory', 'DeleteBriefHistory', 'ClearBriefHistory', 'StartTodoVoice',
        'FinishTodoVoice', 'CancelTodoVoice',
        // callable, not called by the page's views
        'Ping',
      ].map((m) => [m, id()]),
    ),
  },
]
