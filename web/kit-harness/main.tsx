import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { toast } from "sonner";
import { PlusIcon } from "lucide-react";
import "./harness.css";
import { I18nProvider, useT, tStatic } from "../src/i18n";
import { Button } from "../src/components/ui/button";
import { ButtonGroup } from "../src/components/ui/button-group";
import { Badge } from "../src/components/ui/badge";
import { Input } from "../src/components/ui/input";
import { Textarea } from "../src/components/ui/textarea";
import { Label } from "../src/components/ui/label";
import { Switch } from "../src/components/ui/switch";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../src/components/ui/select";
import { Popover, PopoverContent, PopoverTrigger } from "../src/components/ui/popover";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "../src/components/ui/tooltip";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "../src/components/ui/dialog";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from "../src/components/ui/alert-dialog";
import { Skeleton } from "../src/components/ui/skeleton";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../src/components/ui/tabs";
import { ScrollArea } from "../src/components/ui/scroll-area";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../src/components/ui/dropdown-menu";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuTrigger } from "../src/components/ui/context-menu";
import { CommandDialog, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from "../src/components/ui/command";
import {
  Sidebar,
  SidebarContent,
  SidebarGroup,
  SidebarGroupContent,
  SidebarGroupLabel,
  SidebarMenu,
  SidebarMenuButton,
  SidebarMenuItem,
  SidebarProvider,
  useSidebar,
} from "../src/components/ui/sidebar";
import { ResizableHandle, ResizablePanel, ResizablePanelGroup } from "../src/components/ui/resizable";
import { Toaster } from "../src/components/ui/sonner";

// Read before any provider has rendered: must be German.
(window as unknown as { firstStatic: string }).firstStatic = tStatic("common.cancel");

function SidebarState() {
  const { state } = useSidebar();
  return <span id="sidebar-state" className="fixed right-0 bottom-0">{state}</span>;
}

function Texts() {
  const { lang, t } = useT();
  return (
    <span id="texts" data-lang={lang}>
      {t("common.cancel")}|{tStatic("common.cancel")}
    </span>
  );
}

function Harness() {
  const [commandOpen, setCommandOpen] = useState(false);
  return (
    <I18nProvider lang="en">
      <TooltipProvider delayDuration={400}>
        <div className="flex h-full">
          <SidebarProvider className="w-64 shrink-0">
            <Sidebar collapsible="none" id="sidebar">
              <SidebarContent>
                <SidebarGroup>
                  <SidebarGroupLabel id="group-label">Workloads</SidebarGroupLabel>
                  <SidebarGroupContent>
                    <SidebarMenu>
                      <SidebarMenuItem>
                        <SidebarMenuButton id="row" size="sm" isActive tooltip="Pods — hint">
                          <span>Pods</span>
                        </SidebarMenuButton>
                      </SidebarMenuItem>
                      <SidebarMenuItem>
                        <SidebarMenuButton id="row-default">
                          <span>Deployments</span>
                        </SidebarMenuButton>
                      </SidebarMenuItem>
                    </SidebarMenu>
                  </SidebarGroupContent>
                </SidebarGroup>
              </SidebarContent>
            </Sidebar>
            <SidebarState />
          </SidebarProvider>
          <main className="flex min-w-0 flex-1 flex-col gap-2 overflow-auto p-2">
            <Texts />
            <div className="flex flex-wrap items-center gap-2">
              {(["default", "destructive", "outline", "secondary", "ghost", "link"] as const).map((v) => (
                <Button key={v} id={`btn-${v}`} variant={v}>
                  {v}
                </Button>
              ))}
            </div>
            <div className="flex flex-wrap items-center gap-2">
              {(["default", "xs", "sm", "lg"] as const).map((s) => (
                <Button key={s} id={`btn-size-${s}`} size={s}>
                  <PlusIcon />
                  {s}
                </Button>
              ))}
              {(["icon", "icon-xs", "icon-sm", "icon-lg"] as const).map((s) => (
                <Button key={s} id={`btn-size-${s}`} size={s} aria-label={s}>
                  <PlusIcon />
                </Button>
              ))}
              <Button asChild id="btn-link-child">
                <a href="#x">link</a>
              </Button>
              <Button id="btn-override" className="h-9 bg-surface-0">
                override
              </Button>
              <Button id="btn-disabled" disabled>
                off
              </Button>
            </div>
            <ButtonGroup id="group">
              <Button variant="outline">a</Button>
              <Button variant="outline">b</Button>
              <Button variant="outline">c</Button>
            </ButtonGroup>
            <div className="flex gap-2">
              <Badge id="badge">3</Badge>
              <Badge variant="outline">x</Badge>
              <Skeleton id="skeleton" className="h-4 w-10" />
              <div id="nudge" className="animate-update-nudge">
                ↑
              </div>
            </div>
            <div className="flex items-center gap-2">
              <Label htmlFor="input">Name</Label>
              <Input id="input" placeholder="name" />
              <Input id="input-invalid" aria-invalid defaultValue="bad" />
              <Textarea id="textarea" />
              <Switch id="switch" defaultChecked />
              <Switch id="switch-sm" size="sm" />
            </div>
            <div className="flex items-center gap-2">
              <Select defaultValue="b">
                <SelectTrigger id="select">
                  <SelectValue />
                </SelectTrigger>
                <SelectContent position="popper" id="select-content">
                  <SelectItem value="a">Alpha</SelectItem>
                  <SelectItem value="b">Beta</SelectItem>
                </SelectContent>
              </Select>
              <Select>
                <SelectTrigger id="select-sm" size="sm">
                  <SelectValue placeholder="pick" />
                </SelectTrigger>
                <SelectContent>
                  <SelectItem value="a">Alpha</SelectItem>
                </SelectContent>
              </Select>
              <Popover>
                <PopoverTrigger asChild>
                  <Button id="popover-trigger" variant="outline">
                    popover
                  </Button>
                </PopoverTrigger>
                <PopoverContent id="popover-content">content</PopoverContent>
              </Popover>
              <Tooltip>
                <TooltipTrigger asChild>
                  <Button id="tooltip-trigger" variant="ghost">
                    tip
                  </Button>
                </TooltipTrigger>
                <TooltipContent id="tooltip-content">later</TooltipContent>
              </Tooltip>
              <DropdownMenu>
                <DropdownMenuTrigger asChild>
                  <Button id="menu-trigger" variant="outline">
                    menu
                  </Button>
                </DropdownMenuTrigger>
                <DropdownMenuContent id="menu-content">
                  <DropdownMenuItem id="menu-item">Edit</DropdownMenuItem>
                  <DropdownMenuItem id="menu-inset" inset>
                    Inset
                  </DropdownMenuItem>
                  <DropdownMenuSeparator />
                  <DropdownMenuItem id="menu-destructive" variant="destructive">
                    Delete
                  </DropdownMenuItem>
                </DropdownMenuContent>
              </DropdownMenu>
              <ContextMenu>
                <ContextMenuTrigger id="context-trigger" className="border p-2">
                  right-click
                </ContextMenuTrigger>
                <ContextMenuContent id="context-content">
                  <ContextMenuItem>Copy</ContextMenuItem>
                </ContextMenuContent>
              </ContextMenu>
            </div>
            <div className="flex items-center gap-2">
              <Dialog>
                <DialogTrigger asChild>
                  <Button id="dialog-trigger">dialog</Button>
                </DialogTrigger>
                <DialogContent id="dialog-content">
                  <DialogHeader>
                    <DialogTitle>Title</DialogTitle>
                    <DialogDescription>Description</DialogDescription>
                  </DialogHeader>
                  <DialogFooter showCloseButton id="dialog-footer">
                    <Button id="dialog-ok">OK</Button>
                  </DialogFooter>
                </DialogContent>
              </Dialog>
              <AlertDialog>
                <AlertDialogTrigger asChild>
                  <Button id="alert-trigger" variant="destructive">
                    alert
                  </Button>
                </AlertDialogTrigger>
                <AlertDialogContent size="sm" id="alert-content">
                  <AlertDialogHeader>
                    <AlertDialogTitle>Sure?</AlertDialogTitle>
                  </AlertDialogHeader>
                  <AlertDialogFooter>
                    <AlertDialogCancel id="alert-cancel">Cancel</AlertDialogCancel>
                    <AlertDialogAction id="alert-action">OK</AlertDialogAction>
                  </AlertDialogFooter>
                </AlertDialogContent>
              </AlertDialog>
              <Button id="command-trigger" onClick={() => setCommandOpen(true)}>
                command
              </Button>
              <CommandDialog open={commandOpen} onOpenChange={setCommandOpen}>
                <CommandInput id="command-input" placeholder="Type" />
                <CommandList>
                  <CommandEmpty>Nothing</CommandEmpty>
                  <CommandGroup heading="Group">
                    <CommandItem id="command-item">First</CommandItem>
                  </CommandGroup>
                </CommandList>
              </CommandDialog>
              <Button id="toast-trigger" onClick={() => toast.error("Boom")}>
                toast
              </Button>
            </div>
            <Tabs defaultValue="a">
              <TabsList id="tabs-list">
                <TabsTrigger value="a" id="tab-a">
                  A
                </TabsTrigger>
                <TabsTrigger value="b">B</TabsTrigger>
              </TabsList>
              <TabsContent value="a">A content</TabsContent>
            </Tabs>
            <ScrollArea id="scroll" className="h-16 w-40 border" type="always">
              <div className="h-64">tall</div>
            </ScrollArea>
            <div className="h-24 w-80 border">
              <ResizablePanelGroup direction="horizontal">
                <ResizablePanel defaultSize={50}>left</ResizablePanel>
                <ResizableHandle withHandle id="handle" />
                <ResizablePanel defaultSize={50}>right</ResizablePanel>
              </ResizablePanelGroup>
            </div>
            <div className="dockview-theme-dark" id="dockview">
              <div id="dv-probe" style={{ backgroundColor: "var(--dv-group-view-background-color)" }} />
            </div>
          </main>
        </div>
        <Toaster />
      </TooltipProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Harness />
  </StrictMode>,
);
