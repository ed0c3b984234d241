#pragma once
// The task API: every read and write of tasks and projects goes through the Controller, one per
// process. It is made of areas, each a header and a class over one shared Core (database, clock,
// scope filters, attachments folder; core.h):
//
//   tasks     tasks.h     one task: add, patch, status, edit, delete, plain reads
//   projects  projects.h  projects and the project gates
//   pages     pages.h     the inbox, the active list and the completed and archived pages
//   moves     moves.h     moves between projects with undo
//   subtasks  subtasks.h  families, subtask states, children created in one batch
//   archive   archive.h   archive, restore and deletion
//   images    images.h    task images in the attachments folder
//   materials materials.h materials, a task from a picture, capture batches
//   focus     focus.h     the daily focus list and the daily brief's context
//   reminders reminders.h reminder preferences and the due reminders
//
// The page sees them as one bound service, "taskdeck/controller.Controller" (controller_bindings.h),
// to which each area contributes its methods.
//
// Adding an area: a header and class over `Core&` (and the other areas it calls), its .cpp, a
// member below, and a Bind function in controller_bindings.cpp that ControllerService calls.
#include <memory>

#include "common/clock.h"
#include "todo/controller/archive.h"
#include "todo/controller/core.h"
#include "todo/controller/focus.h"
#include "todo/controller/images.h"
#include "todo/controller/materials.h"
#include "todo/controller/moves.h"
#include "todo/controller/pages.h"
#include "todo/controller/projects.h"
#include "todo/controller/reminders.h"
#include "todo/controller/subtasks.h"
#include "todo/controller/tasks.h"
#include "todo/db/db.h"

namespace kyv::todo::controller {

class Controller {
public:
    explicit Controller(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance())
        : core(std::move(db), clock), tasks(core), projects(core), pages(core), moves(core),
          subtasks(core, tasks), archive(core), images(core), materials(core), focus(core, tasks, materials),
          reminders(core, tasks) {}
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Core core;
    Tasks tasks;
    Projects projects;
    Pages pages;
    Moves moves;
    Subtasks subtasks;
    Archive archive;
    Images images;
    Materials materials;
    Focus focus;
    Reminders reminders;
};

}  // namespace kyv::todo::controller
